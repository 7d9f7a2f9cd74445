# Benchmark programs: add_executable(bench-NAME …) then add_dependencies(benchmarks bench-NAME).
add_executable(bench-refinement bench/refinement/main.cpp)
hlv_target_defaults(bench-refinement)
target_link_libraries(bench-refinement PRIVATE HLVApp)
set_target_properties(bench-refinement PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
add_dependencies(benchmarks bench-refinement)
