target_sources(HLVDownloadManifestTests PRIVATE
    BackgroundSha256Tests.cpp
    LoopbackHttpServer.cpp
    ManifestFixtures.cpp
    ModelDownloaderWireTests.cpp
    HLVDownloadManifestTests.cpp
    ManifestDataTests.cpp
    HLVModelDownloadPolicyTests.cpp
    ManifestBuildStepTests.cpp
    PinManifestToolTests.cpp
    Sha256Tests.cpp
)
