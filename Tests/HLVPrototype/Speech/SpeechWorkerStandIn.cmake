# A scripted stand-in for the speech worker: a real child process that speaks the line
# protocol as its script says, for the speech provider's tests.
add_executable(hlv-speech-worker-stand-in Speech/SpeechWorkerStandIn.cpp)
hlv_target_defaults(hlv-speech-worker-stand-in TEST)
target_link_libraries(hlv-speech-worker-stand-in PRIVATE nlohmann_json::nlohmann_json)
add_dependencies(HLVPrototypeTests hlv-speech-worker-stand-in)
target_compile_definitions(HLVPrototypeTests PRIVATE
    HLV_SPEECH_WORKER_STAND_IN="$<TARGET_FILE:hlv-speech-worker-stand-in>")
# The real speech worker, for the provider's test on the tiny models.
if(TARGET hlv-fluidaudio-worker)
    add_dependencies(HLVPrototypeTests hlv-fluidaudio-worker)
    target_compile_definitions(HLVPrototypeTests PRIVATE
        HLV_REAL_SPEECH_WORKER="$<TARGET_FILE:hlv-fluidaudio-worker>"
        HLV_REAL_SPEECH_RUNTIME="$<TARGET_FILE_DIR:hlv-fluidaudio-worker>/libonnxruntime.so.1"
        HLV_TINY_SPEECH_MODEL_SCRIPT="${PROJECT_SOURCE_DIR}/Tests/HLVFluidAudioWorker/make_tiny_models.py")
endif()
