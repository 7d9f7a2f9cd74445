#pragma once

#include "ReadLease.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hlv::speech {

// A copy of a model graph that the worker makes for itself (the graph as optimised for this
// processor, with its large weights in a file of their own that the runtime maps, so the weights
// it keeps packed are the only copy in anonymous memory), kept in a folder of the application's.
// Each copy is named after its model's SHA-256 and has a record beside it; a copy is used only
// when the model file hashes to the recorded digest and the copy's graph and weights to their
// own, for this runtime and this processor. Anything else is rebuilt. Only regular files are
// read there, never through a symbolic link, and no more of them than they should hold.
class DerivedModelFile {
public:
    static constexpr const char* kExtension = ".optimized.onnx";
    static constexpr const char* kRecordExtension = ".optimized.onnx.json";
    static constexpr const char* kWeightsExtension = ".weights";
    // Beside a model whose conversion failed, or whose copy did not load: why, and for a conversion
    // that ran out of room, the room a copy needs.
    static constexpr const char* kFailureExtension = ".failed.json";
    // How long a start waits for another worker preparing the same folder (a conversion of the
    // real model takes about 5 s) before it runs from the model file.
    static constexpr std::chrono::milliseconds kLockWait{60000};

    // Writes the derived graph of `source` to `destination`, and the weights it keeps apart to
    // `weightsFileName` in the same folder (the graph names that file); false with `error` set on
    // failure.
    using Builder = std::function<bool(const std::string& source, const std::string& destination,
                                       const std::string& weightsFileName, std::string* error)>;

    struct Prepared {
        std::string path; // the verified copy's graph; empty on failure
        // Held on the copy's weights file from before it was verified: the file stays as verified
        // until the lease is asked for.
        std::unique_ptr<ReadLease> weightsLease;
        bool rebuilt = false;
        std::string error; // why there is no copy
    };

    // The verified copy of `source` in `folder`, built with `build` when it is missing or does
    // not match. Copies and records of other versions of the same model file are removed before
    // a conversion needs their room. A conversion that failed is not tried again for the same
    // model and environment while its cause holds: one that ran out of room until the folder has
    // room for a copy, any other (and a copy that did not load) until either changes.
    static Prepared prepare(const std::string& source, const std::string& folder, const Builder& build,
                            std::chrono::milliseconds lockWait = kLockWait);

    // Removes a verified copy that then did not load for a fault of its own, and notes why, as for a
    // failed conversion.
    static void discard(const std::string& copy, const std::string& reason);

    // The weights file that belongs to a copy's graph.
    static std::string weightsOf(const std::string& graph);

    // Lower-case hexadecimal SHA-256 of a regular file's contents; empty when it cannot be read.
    static std::string sha256OfFile(const std::string& path);

    // "<model file name without .onnx>.<first 16 hex digits of its SHA-256>"
    static std::string baseName(const std::string& source, const std::string& sourceSha256);

    // What a copy depends on besides the model: the worker's and the runtime's versions and the
    // processor's features (the saved graph holds kernels chosen for them).
    static std::string environmentSignature();
};

} // namespace hlv::speech
