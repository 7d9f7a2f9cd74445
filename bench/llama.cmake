# The local-model benchmark runs the installed llama-server on a tiny generated model.
find_package(LlamaServer)
if(LlamaServer_FOUND)
    add_executable(bench-llama EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/llama.cpp")
    hlv_target_defaults(bench-llama)
    target_link_libraries(bench-llama PRIVATE HLVApp)
    target_compile_definitions(bench-llama PRIVATE
        HLV_BENCH_LLAMA_SERVER="${LlamaServer_EXECUTABLE}"
        HLV_BENCH_VOCABULARY="${LlamaServer_VOCABULARY}"
        HLV_BENCH_GGUF_PY="${LlamaServer_GGUF_PY}"
        HLV_BENCH_MODEL_SCRIPT="${PROJECT_SOURCE_DIR}/Tests/Fixtures/llama/make_tiny_llama.py")
    set_target_properties(bench-llama PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
    add_dependencies(benchmarks bench-llama)
endif()
