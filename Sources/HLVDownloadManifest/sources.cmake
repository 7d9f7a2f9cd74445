target_sources(HLVDownloadManifest PRIVATE
    BackgroundSha256.cpp
    DownloadError.cpp
    Sha256.cpp
    HLVDownloadManifest.cpp
    HLVModelDownloadPolicy.cpp
    ModelDownloaderWire.cpp
)
