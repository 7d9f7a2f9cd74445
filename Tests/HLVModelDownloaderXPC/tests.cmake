target_sources(HLVModelDownloaderXPCTests PRIVATE
    ../HLVDownloadManifest/LoopbackHttpServer.cpp
    ../HLVDownloadManifest/ManifestFixtures.cpp
    DownloadTestTables.cpp
    FakeTransferEngine.cpp
    ModelDownloaderConnectionLoopTests.cpp
    ModelDownloaderServiceTests.cpp
    RouteNetworkPathMonitorTests.cpp
    ServiceIntegrationTests.cpp
    SpeechModelEndToEndTests.cpp
)
