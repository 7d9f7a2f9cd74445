# A scripted stand-in for the SAGE worker, and the real worker's location, for the client tests.
add_executable(sage-standin-worker "${CMAKE_CURRENT_LIST_DIR}/SageStandInWorker.cpp")
hlv_target_defaults(sage-standin-worker TEST)
add_dependencies(HLVPrototypeTests sage-standin-worker)
target_compile_definitions(HLVPrototypeTests PRIVATE
    HLV_SAGE_STANDIN_WORKER="$<TARGET_FILE:sage-standin-worker>")
if(TARGET hlv-sage-worker)
    add_dependencies(HLVPrototypeTests hlv-sage-worker)
    target_compile_definitions(HLVPrototypeTests PRIVATE
        HLV_SAGE_REAL_WORKER="$<TARGET_FILE:hlv-sage-worker>"
        HLV_SAGE_RUNTIME_LIBRARY="${OnnxRuntime_LIBRARY}"
        HLV_TINY_SAGE_SCRIPT="${PROJECT_SOURCE_DIR}/Tests/HLVSageWorker/make_tiny_sage.py")
endif()
