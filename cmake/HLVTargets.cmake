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
