target_sources(HLVTestSupport PRIVATE
    TestSupport/Sha256Hex.cpp
    TestSupport/TestHelpers.cpp
)
