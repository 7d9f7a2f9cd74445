# Benchmark programs: add_executable(bench-NAME …) then add_dependencies(benchmarks bench-NAME).
if(TARGET HLVFluidAudioCore)
    add_executable(bench-speech "${CMAKE_CURRENT_LIST_DIR}/speech/SpeechBenchmark.cpp")
    hlv_target_defaults(bench-speech)
    target_link_libraries(bench-speech PRIVATE HLVFluidAudioCore)
    target_compile_definitions(bench-speech PRIVATE
        HLV_WORKER_PATH="$<TARGET_FILE:hlv-fluidaudio-worker>"
        HLV_TINY_MODEL_SCRIPT="${PROJECT_SOURCE_DIR}/Tests/HLVFluidAudioWorker/make_tiny_models.py")
    set_target_properties(bench-speech PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
    add_dependencies(bench-speech hlv-fluidaudio-worker)
    add_dependencies(benchmarks bench-speech)
endif()
add_executable(bench-segmentation "${CMAKE_CURRENT_LIST_DIR}/segmentation.cpp")
hlv_target_defaults(bench-segmentation)
target_link_libraries(bench-segmentation PRIVATE HLVApp)
set_target_properties(bench-segmentation PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
add_dependencies(benchmarks bench-segmentation)
