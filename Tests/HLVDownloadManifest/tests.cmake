target_sources(HLVDownloadManifestTests PRIVATE
    LoopbackHttpServer.cpp
    ManifestFixtures.cpp
    ModelDownloaderWireTests.cpp
    HLVDownloadManifestTests.cpp
    ManifestDataTests.cpp
    HLVModelDownloadPolicyTests.cpp
    ManifestBuildStepTests.cpp
    PinManifestToolTests.cpp
)
