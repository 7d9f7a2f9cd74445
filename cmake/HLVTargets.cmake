# Common settings for every target of ours.
function(hlv_target_defaults target)
    target_compile_features(${target} PUBLIC cxx_std_20)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
    if(HLV_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(HLV_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=${HLV_SANITIZE} -fno-omit-frame-pointer)
        target_link_options(${target} PRIVATE -fsanitize=${HLV_SANITIZE})
    endif()
endfunction()

# Qt precompiled header shared by the Qt-using libraries and tests.
set(HLV_QT_PCH
    <QObject> <QString> <QByteArray> <QVariant> <QVariantMap> <QTimer> <QDebug>
    <QCoroTask> <functional> <memory> <optional> <string> <vector> <chrono>)

# Puts an executable into a folder of the bundle.
function(hlv_bundle_executable target subdir)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${HLV_BUNDLE_DIR}/${subdir}")
endfunction()

# A GoogleTest executable: custom main with a Qt application object, tests discovered at run time.
function(hlv_add_test_executable target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;PROPERTIES" ${ARGN})
    add_executable(${target} ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/Tests/TestSupport/TestMain.cpp")
    hlv_target_defaults(${target})
    target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} HLVTestSupport GTest::gmock)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES ${ARG_PROPERTIES})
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
