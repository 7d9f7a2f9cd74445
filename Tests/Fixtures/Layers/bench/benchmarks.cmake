add_executable(bench-x bench/x/main.cpp
    Tests/TestSupport/TestHelpers.cpp) # expect-layers: test-code
