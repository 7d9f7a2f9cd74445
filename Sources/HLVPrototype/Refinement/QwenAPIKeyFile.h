#pragma once

#include <QString>

#include <variant>

namespace hlv {

// The file through which a server start hands the bearer key to the server: the key and one
// line feed, readable by the owner only, created exclusively, in a private folder.
struct QwenAPIKeyFile {
    // The errno of the failed step.
    struct Error {
        int code = 0;
    };
    // Creates `directory` (0700) when missing, then "hlv-qwen-key-<UUID>" in it.
    static std::variant<QString, Error> create(const QString& token, const QString& directory);
    // Creates exactly `path` (the folder must exist); fails when a file of that name exists.
    static std::variant<QString, Error> createAt(const QString& token, const QString& path);
};

} // namespace hlv
