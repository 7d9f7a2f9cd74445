target_sources(HLVDownloadManifest PRIVATE
    HLVDownloadManifest.cpp
)
