# A scripted stand-in for the speech worker: a real child process that speaks the line
# protocol as its script says, for the speech provider's tests.
add_executable(hlv-speech-worker-stand-in Speech/SpeechWorkerStandIn.cpp)
hlv_target_defaults(hlv-speech-worker-stand-in)
target_link_libraries(hlv-speech-worker-stand-in PRIVATE nlohmann_json::nlohmann_json)
add_dependencies(HLVPrototypeTests hlv-speech-worker-stand-in)
target_compile_definitions(HLVPrototypeTests PRIVATE
    HLV_SPEECH_WORKER_STAND_IN="$<TARGET_FILE:hlv-speech-worker-stand-in>")
