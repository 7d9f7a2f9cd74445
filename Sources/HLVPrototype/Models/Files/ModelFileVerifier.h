#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace hlv {

// File checks shared by the model store and the speech model manager. Every one blocks for as
// long as the disk takes: call them off the main thread.
struct ModelFileVerifier {
    ModelFileVerifier() = delete;

    // Not absolute, no empty, "." or ".." piece.
    static bool isSafeRelativePath(const QString& path);

    // An open descriptor of the regular file `relative` below `root`, reached without
    // following a symbolic link anywhere below `root` (nor `root` itself); -1 otherwise.
    static int openRegularFileBelow(const QString& root, const QString& relative);

    // The file below `root` is a regular file reached without symbolic links, of exactly
    // `byteCount` bytes when one is given (checked before any hashing), whose SHA-256 is
    // `sha256` (lower-case hexadecimal, compared exactly).
    static bool verifyFile(const QString& root, const QString& relative,
                           std::optional<std::int64_t> byteCount, const std::string& sha256);

    // Size of the regular file below `root` reached without symbolic links; none otherwise.
    static std::optional<std::int64_t> regularFileSize(const QString& root, const QString& relative);

    // Copies `source` (not following a symbolic link in its place) to the new file
    // `destination`: a reflink clone where the file system offers one, a plain copy otherwise.
    static bool cloneOrCopyFile(const QString& source, const QString& destination);
    // A reflink clone of `source` (not following a symbolic link in its place) as the new file
    // `destination`, sharing its extents; false, leaving no file, where the file system cannot
    // clone. Writes no file data.
    static bool cloneFile(const QString& source, const QString& destination);

    // Removes a folder and everything in it without following symbolic links; errors ignored.
    static void removeTree(const QString& path);

    // A directory that is not a symbolic link.
    static bool isPlainDirectory(const QString& path);
    // Whether anything, a dangling symbolic link included, exists at `path`.
    static bool exists(const QString& path);
};

} // namespace hlv
