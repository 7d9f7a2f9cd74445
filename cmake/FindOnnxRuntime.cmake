# Finds ONNX Runtime installed by scripts/deps/onnxruntime.sh into HLV_DEPS_PREFIX.
# Provides the imported target OnnxRuntime::OnnxRuntime and OnnxRuntime_LIBRARY (the real
# shared object, for copying it next to the executables that load it).
set(_hlv_ort_hints "${HLV_DEPS_PREFIX}" "$ENV{HLV_DEPS_PREFIX}" /opt/halvane-deps)

find_path(OnnxRuntime_INCLUDE_DIR
    NAMES onnxruntime_cxx_api.h
    HINTS ${_hlv_ort_hints}
    PATH_SUFFIXES include/onnxruntime
    NO_DEFAULT_PATH)
find_library(OnnxRuntime_LIBRARY
    NAMES libonnxruntime.so.1 onnxruntime
    HINTS ${_hlv_ort_hints}
    PATH_SUFFIXES lib
    NO_DEFAULT_PATH)

if(OnnxRuntime_INCLUDE_DIR AND EXISTS "${OnnxRuntime_INCLUDE_DIR}/onnxruntime_c_api.h")
    file(STRINGS "${OnnxRuntime_INCLUDE_DIR}/onnxruntime_c_api.h" _hlv_ort_api
        REGEX "^#define ORT_API_VERSION [0-9]+")
    string(REGEX REPLACE "^#define ORT_API_VERSION ([0-9]+).*" "\\1" OnnxRuntime_API_VERSION "${_hlv_ort_api}")
endif()
if(OnnxRuntime_LIBRARY)
    set(_hlv_ort_marker "${OnnxRuntime_INCLUDE_DIR}/../../share/onnxruntime/VERSION")
    if(EXISTS "${_hlv_ort_marker}")
        file(READ "${_hlv_ort_marker}" OnnxRuntime_VERSION)
        string(STRIP "${OnnxRuntime_VERSION}" OnnxRuntime_VERSION)
    endif()
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime
    REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR
    VERSION_VAR OnnxRuntime_VERSION
    REASON_FAILURE_MESSAGE "run scripts/deps/onnxruntime.sh (make deps) to install it into ${HLV_DEPS_PREFIX}")

if(OnnxRuntime_FOUND AND NOT TARGET OnnxRuntime::OnnxRuntime)
    add_library(OnnxRuntime::OnnxRuntime SHARED IMPORTED)
    set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
        IMPORTED_LOCATION "${OnnxRuntime_LIBRARY}"
        IMPORTED_SONAME "libonnxruntime.so.1"
        INTERFACE_INCLUDE_DIRECTORIES "${OnnxRuntime_INCLUDE_DIR}")
endif()
mark_as_advanced(OnnxRuntime_INCLUDE_DIR OnnxRuntime_LIBRARY)
