# Benchmark programs: add_executable(bench-NAME …) then add_dependencies(benchmarks bench-NAME).
if(TARGET HLVFluidAudioCore)
    add_executable(bench-speech bench/speech/SpeechBenchmark.cpp)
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
if(TARGET HLVModelDownloaderXPC AND HLV_BUILD_TESTS)
    add_executable(bench-download bench/download/main.cpp Tests/HLVDownloadManifest/LoopbackHttpServer.cpp)
    hlv_target_defaults(bench-download)
    set_target_properties(bench-download PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
    target_include_directories(bench-download PRIVATE Tests/HLVDownloadManifest)
    target_link_libraries(bench-download PRIVATE HLVApp)
    target_compile_definitions(bench-download PRIVATE
        HLV_LOOPBACK_SERVER="${PROJECT_SOURCE_DIR}/Tests/Tools/loopback_http_server.py"
        HLV_DOWNLOADER_SERVICE="$<TARGET_FILE:HLVModelDownloaderXPC>")
    add_dependencies(bench-download HLVModelDownloaderXPC)
    add_dependencies(benchmarks bench-download)
endif()
