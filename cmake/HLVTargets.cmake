# Common settings for every target of ours. TEST marks the tests' own code: it is built without
# optimisation or debug information, and a sanitized build checks it with every sanitizer but
# UndefinedBehaviorSanitizer (by far the dearest to compile), which checks the product's code.
function(hlv_target_defaults target)
    cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
    target_compile_features(${target} PUBLIC cxx_std_20)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
    if(HLV_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(ARG_TEST)
        target_compile_options(${target} PRIVATE -O0 -g0)
    endif()
    if(HLV_SANITIZE)
        set(compiled ${HLV_SANITIZE})
        if(ARG_TEST)
            string(REPLACE "," ";" compiled "${HLV_SANITIZE}")
            list(REMOVE_ITEM compiled undefined)
            list(JOIN compiled "," compiled)
        endif()
        if(compiled)
            target_compile_options(${target} PRIVATE -fsanitize=${compiled} -fno-omit-frame-pointer)
            if(HLV_SANITIZE_EXCLUDE)
                target_compile_options(${target} PRIVATE -fno-sanitize=${HLV_SANITIZE_EXCLUDE})
            endif()
        endif()
        target_link_options(${target} PRIVATE -fsanitize=${HLV_SANITIZE})
    endif()
endfunction()

# Qt precompiled header shared by the Qt-using libraries and tests.
set(HLV_QT_PCH
    <QObject> <QString> <QByteArray> <QVariant> <QVariantMap> <QTimer> <QDebug>
    <QCoroTask> <functional> <memory> <optional> <string> <vector> <chrono>)

# Puts an executable into a folder of the bundle. TEST_ONLY: the build tree's bundle holds it for
# the tests, and it is neither listed in the bundle's files nor installed.
function(hlv_bundle_executable target subdir)
    cmake_parse_arguments(ARG "TEST_ONLY" "" "" ${ARGN})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${HLV_BUNDLE_DIR}/${subdir}")
    if(ARG_TEST_ONLY)
        set_property(GLOBAL APPEND PROPERTY HLV_BUNDLE_TEST_ONLY "${subdir}/${target}")
    else()
        set_property(GLOBAL APPEND PROPERTY HLV_BUNDLE_TARGETS ${target})
    endif()
endfunction()

# A GoogleTest executable: custom main with a Qt application object, tests discovered at run time.
function(hlv_add_test_executable target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;PROPERTIES" ${ARGN})
    add_executable(${target} ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/Tests/TestSupport/TestMain.cpp")
    hlv_target_defaults(${target} TEST)
    target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} HLVTestSupport GTest::gmock)
    if(HLV_TEST_SHARDS GREATER 0)
        # A few processes per executable instead of one per test: a sanitized executable takes
        # seconds to start, which one process per test would pay a thousand times.
        math(EXPR last "${HLV_TEST_SHARDS} - 1")
        foreach(shard RANGE ${last})
            set(name "${target}.shard${shard}")
            add_test(NAME ${name} COMMAND ${target})
            set_tests_properties(${name} PROPERTIES TIMEOUT 1800 ${ARG_PROPERTIES})
            set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
                "GTEST_TOTAL_SHARDS=${HLV_TEST_SHARDS}" "GTEST_SHARD_INDEX=${shard}")
        endforeach()
    else()
        gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
            PROPERTIES ${ARG_PROPERTIES})
    endif()
endfunction()

# A worker on ONNX Runtime: the bundle carries its own copy of the runtime next to the workers,
# found through $ORIGIN.
function(hlv_bundle_onnx_worker target)
    hlv_bundle_executable(${target} Resources/Workers)
    set_target_properties(${target} PROPERTIES
        BUILD_RPATH "\$ORIGIN" INSTALL_RPATH "\$ORIGIN" SKIP_BUILD_RPATH OFF BUILD_RPATH_USE_ORIGIN ON)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OnnxRuntime_LIBRARY}"
            "${HLV_BUNDLE_DIR}/Resources/Workers/libonnxruntime.so.1"
        VERBATIM)
endfunction()
