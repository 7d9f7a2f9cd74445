target_sources(HLVDownloadManifest PRIVATE
    BackgroundSha256.cpp
    DownloadError.cpp
    HLVDownloadManifest.cpp
    HLVModelDownloadPolicy.cpp
    ModelDownloaderWire.cpp
)
