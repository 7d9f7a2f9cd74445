# Benchmark programs: add_executable(bench-NAME …) then add_dependencies(benchmarks bench-NAME).
add_executable(bench-segmentation "${CMAKE_CURRENT_LIST_DIR}/segmentation.cpp")
hlv_target_defaults(bench-segmentation)
target_link_libraries(bench-segmentation PRIVATE HLVApp)
set_target_properties(bench-segmentation PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
add_dependencies(benchmarks bench-segmentation)
