target_sources(HLVModelDownloaderService PRIVATE
    CurlTransferEngine.cpp
    ModelDownloaderConnectionLoop.cpp
    ModelDownloaderService.cpp
    PeerAdmission.cpp
    RouteNetworkPathMonitor.cpp
)
