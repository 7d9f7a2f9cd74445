target_sources(HLVTestSupport PRIVATE
    TestSupport/BundleFileList.h
    TestSupport/Sha256Hex.cpp
    TestSupport/TestHelpers.cpp
)
