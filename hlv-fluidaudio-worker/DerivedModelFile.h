#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace hlv::speech {

// A copy of a model graph that the worker makes for itself (ONNX Runtime's own format, which
// the runtime maps from the file, so the weights it keeps packed are the only copy in memory),
// kept in a folder of the application's. Each copy is named after its model's SHA-256 and has
// a record beside it; a copy is used only when the model file hashes to the recorded digest and
// the copy itself to its own, for this runtime and this processor. Anything else is rebuilt.
class DerivedModelFile {
public:
    static constexpr const char* kExtension = ".ort";
    static constexpr const char* kRecordExtension = ".ort.json";

    // Writes the derived copy of `source` to `destination`; false with `error` set on failure.
    using Builder =
        std::function<bool(const std::string& source, const std::string& destination, std::string* error)>;

    struct Prepared {
        std::string path; // the verified copy; empty on failure
        bool rebuilt = false;
        std::string error; // why there is no copy
    };

    // The verified copy of `source` in `folder`, built with `build` when it is missing or does
    // not match. Copies and records of other versions of the same model file are removed.
    static Prepared prepare(const std::string& source, const std::string& folder, const Builder& build);

    // Lower-case hexadecimal SHA-256 of a file's contents; empty when it cannot be read.
    static std::string sha256OfFile(const std::string& path);

    // "<model file name without .onnx>.<first 16 hex digits of its SHA-256>"
    static std::string baseName(const std::string& source, const std::string& sourceSha256);

    // What a copy depends on besides the model: the runtime's version and the processor's
    // features (the saved graph holds kernels chosen for them).
    static std::string environmentSignature();
};

} // namespace hlv::speech
