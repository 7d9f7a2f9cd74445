# Benchmark programs: add_executable(bench-NAME …) then add_dependencies(benchmarks bench-NAME).
if(TARGET HLVFluidAudioCore)
    # A speech model of the real shape and size with random weights (about 0.7 GB, a few minutes
    # to write), outside the source tree; written once, again only when its generator changes.
    set(HLV_SHAPE_MODEL_DIR "${CMAKE_BINARY_DIR}/bench-models/parakeet-shape")
    set(HLV_SHAPE_MODEL_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/speech/make_parakeet_shape.py")
    # The generator tunes the decoder on the frames its encoder gives for speech-like audio.
    add_executable(bench-speech-encode "${CMAKE_CURRENT_LIST_DIR}/speech/EncodeFrames.cpp")
    hlv_target_defaults(bench-speech-encode)
    target_link_libraries(bench-speech-encode PRIVATE HLVFluidAudioCore)
    set_target_properties(bench-speech-encode PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench-tools")
    add_custom_command(OUTPUT "${HLV_SHAPE_MODEL_DIR}/decoder_joint-model.int8.onnx"
        COMMAND /usr/bin/python3 "${HLV_SHAPE_MODEL_SCRIPT}" "${HLV_SHAPE_MODEL_DIR}"
            --encode-tool "$<TARGET_FILE:bench-speech-encode>"
        DEPENDS "${HLV_SHAPE_MODEL_SCRIPT}"
        COMMENT "Generating the real-size speech model for bench-speech"
        USES_TERMINAL VERBATIM)
    add_custom_target(bench-speech-model DEPENDS "${HLV_SHAPE_MODEL_DIR}/decoder_joint-model.int8.onnx")
    # Built before the model, but a change to the worker's code does not write the model again.
    add_dependencies(bench-speech-model bench-speech-encode)
    add_executable(bench-speech "${CMAKE_CURRENT_LIST_DIR}/speech/SpeechBenchmark.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/speech/BareTransducer.cpp")
    hlv_target_defaults(bench-speech)
    target_link_libraries(bench-speech PRIVATE HLVFluidAudioCore)
    target_compile_definitions(bench-speech PRIVATE
        HLV_WORKER_PATH="$<TARGET_FILE:hlv-fluidaudio-worker>"
        HLV_SHAPE_MODEL_DIR="${HLV_SHAPE_MODEL_DIR}"
        HLV_TINY_MODEL_SCRIPT="${PROJECT_SOURCE_DIR}/Tests/HLVFluidAudioWorker/make_tiny_models.py")
    set_target_properties(bench-speech PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench"
        BUILD_RPATH "${HLV_BUNDLE_DIR}/Resources/Workers")
    # The model comes with `make bench` only: the test build compiles the program, never needs it.
    add_dependencies(bench-speech hlv-fluidaudio-worker)
    add_dependencies(benchmarks bench-speech bench-speech-model)
endif()
add_executable(bench-refinement bench/refinement/main.cpp)
hlv_target_defaults(bench-refinement)
target_link_libraries(bench-refinement PRIVATE HLVApp)
set_target_properties(bench-refinement PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
add_dependencies(benchmarks bench-refinement)
add_executable(bench-segmentation "${CMAKE_CURRENT_LIST_DIR}/segmentation.cpp")
hlv_target_defaults(bench-segmentation)
target_link_libraries(bench-segmentation PRIVATE HLVApp)
set_target_properties(bench-segmentation PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
add_dependencies(benchmarks bench-segmentation)
if(TARGET HLVModelDownloaderXPC AND HLV_BUILD_TESTS)
    add_executable(bench-download bench/download/main.cpp)
    hlv_target_defaults(bench-download)
    set_target_properties(bench-download PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
    # The tests' loopback server serves the files, through its own target.
    target_link_libraries(bench-download PRIVATE HLVApp HLVTestLoopbackServer)
    target_compile_definitions(bench-download PRIVATE
        HLV_DOWNLOADER_SERVICE="$<TARGET_FILE:HLVModelDownloaderXPC>")
    add_dependencies(bench-download HLVModelDownloaderXPC)
    add_dependencies(benchmarks bench-download)
endif()
if(HLV_BUILD_TESTS)
    add_executable(bench-update-download bench/update/main.cpp)
    hlv_target_defaults(bench-update-download)
    set_target_properties(bench-update-download PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
    # The tests' loopback server serves the feed and the archive over https.
    target_link_libraries(bench-update-download PRIVATE HLVDirectUpdater HLVTestLoopbackServer PkgConfig::SODIUM)
    add_dependencies(benchmarks bench-update-download)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/llama.cmake")
if(TARGET HLVSageWorkerCore)
    add_executable(bench-sage bench/sage/main.cpp)
    hlv_target_defaults(bench-sage)
    target_link_libraries(bench-sage PRIVATE HLVSageWorkerCore)
    target_compile_definitions(bench-sage PRIVATE
        HLV_TINY_SAGE_SCRIPT="${PROJECT_SOURCE_DIR}/Tests/HLVSageWorker/make_tiny_sage.py")
    set_target_properties(bench-sage PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench"
        BUILD_RPATH "${HLV_BUNDLE_DIR}/Resources/Workers")
    add_dependencies(benchmarks bench-sage)
endif()
add_executable(bench-verify bench/verify/main.cpp)
hlv_target_defaults(bench-verify)
target_link_libraries(bench-verify PRIVATE HLVApp)
set_target_properties(bench-verify PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
add_dependencies(benchmarks bench-verify)
add_executable(bench-dictation bench/dictation/main.cpp)
hlv_target_defaults(bench-dictation)
target_link_libraries(bench-dictation PRIVATE HLVApp)
set_target_properties(bench-dictation PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
add_dependencies(benchmarks bench-dictation)
add_executable(bench-audio-start bench/audio/main.cpp)
hlv_target_defaults(bench-audio-start)
# Qt Multimedia only for the in-process reference; the app's own audio runs in the helper.
target_link_libraries(bench-audio-start PRIVATE HLVApp Qt6::Multimedia)
target_compile_definitions(bench-audio-start PRIVATE HLV_BUNDLE_DIR="${HLV_BUNDLE_DIR}")
set_target_properties(bench-audio-start PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
add_dependencies(bench-audio-start hlv-audio-capture)
add_dependencies(benchmarks bench-audio-start)
add_executable(bench-audio-idle bench/audio/idle.cpp)
hlv_target_defaults(bench-audio-idle)
target_link_libraries(bench-audio-idle PRIVATE HLVPlatform)
target_compile_definitions(bench-audio-idle PRIVATE HLV_BUNDLE_DIR="${HLV_BUNDLE_DIR}")
set_target_properties(bench-audio-idle PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
add_dependencies(bench-audio-idle hlv-audio-capture)
add_dependencies(benchmarks bench-audio-idle)
