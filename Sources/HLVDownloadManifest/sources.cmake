target_sources(HLVDownloadManifest PRIVATE
    DownloadError.cpp
    FileDigest.cpp
    HLVDownloadManifest.cpp
    HLVModelDownloadPolicy.cpp
    ModelDownloaderWire.cpp
)
