target_sources(HLVDownloadManifest PRIVATE
    BackgroundSha256.cpp
    DownloadError.cpp
    FileDigest.cpp
    HLVDownloadManifest.cpp
    HLVModelDownloadPolicy.cpp
    ModelDownloaderWire.cpp
)
