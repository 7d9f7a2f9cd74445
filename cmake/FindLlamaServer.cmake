# Finds llama.cpp's llama-server installed by scripts/deps/llama-server.sh into HLV_DEPS_PREFIX,
# with the files of the same source the tests use to make a tiny model.
# Provides LlamaServer_EXECUTABLE, LlamaServer_VOCABULARY (ggml-vocab-llama-spm.gguf) and
# LlamaServer_GGUF_PY (the gguf-py folder), and the function hlv_bundle_llama_server(), which
# copies the server into the bundle's runtime folder at build time.
set(_hlv_llama_hints "${HLV_DEPS_PREFIX}" "$ENV{HLV_DEPS_PREFIX}" /opt/halvane-deps)

find_program(LlamaServer_EXECUTABLE NAMES llama-server HINTS ${_hlv_llama_hints} PATH_SUFFIXES bin NO_DEFAULT_PATH)
find_file(LlamaServer_VOCABULARY NAMES ggml-vocab-llama-spm.gguf
    HINTS ${_hlv_llama_hints} PATH_SUFFIXES share/llama.cpp/models NO_DEFAULT_PATH)
find_path(LlamaServer_GGUF_PY NAMES gguf/__init__.py
    HINTS ${_hlv_llama_hints} PATH_SUFFIXES share/llama.cpp/gguf-py NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(LlamaServer
    REQUIRED_VARS LlamaServer_EXECUTABLE LlamaServer_VOCABULARY LlamaServer_GGUF_PY
    REASON_FAILURE_MESSAGE "run scripts/deps/llama-server.sh (make deps) to install it into ${HLV_DEPS_PREFIX}")
mark_as_advanced(LlamaServer_EXECUTABLE LlamaServer_VOCABULARY LlamaServer_GGUF_PY)

# The bundle's runtime folder holds a copy (not a link: the app only runs programs whose real
# path lies inside the bundle).
function(hlv_bundle_llama_server dependent_target)
    if(NOT LlamaServer_FOUND OR TARGET hlv-llama-runtime)
        return()
    endif()
    set(_dest "${HLV_BUNDLE_DIR}/Resources/Runtime/llama-b10448/llama-server")
    add_custom_command(OUTPUT "${_dest}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${HLV_BUNDLE_DIR}/Resources/Runtime/llama-b10448"
        COMMAND ${CMAKE_COMMAND} -E copy "${LlamaServer_EXECUTABLE}" "${_dest}"
        DEPENDS "${LlamaServer_EXECUTABLE}"
        COMMENT "Copying llama-server into the bundle"
        VERBATIM)
    add_custom_target(hlv-llama-runtime ALL DEPENDS "${_dest}")
    set_property(GLOBAL APPEND PROPERTY HLV_BUNDLE_TARGETS hlv-llama-runtime)
    add_dependencies(${dependent_target} hlv-llama-runtime)
endfunction()
