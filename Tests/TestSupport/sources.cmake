target_sources(HLVTestSupport PRIVATE
    TestSupport/TestHelpers.cpp
)
