target_sources(HLVTestSupport PRIVATE
    TestSupport/TestMain.cpp
    TestSupport/TestHelpers.cpp
)
