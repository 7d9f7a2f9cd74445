#pragma once

#include <QString>

#include <optional>

namespace hlv {

// Our update archive: "HLVUPD1\n", then entries until the end of the file, each
//   u8 kind (1 folder, 2 file) | u8 executable (0/1) | u16 path length | path (UTF-8, relative)
//   | for files: u64 size | the bytes
// (integers big-endian). Only folders and regular files exist: no links, no absolute paths,
// no "." or ".." components, so extraction never writes outside its destination.
class UpdateArchive {
public:
    UpdateArchive() = delete;

    // Packs the folder's files and folders (links are refused). An error text, or none.
    static std::optional<QString> pack(const QString& folder, const QString& archivePath);
    // Extracts into `destination`, which must exist and be empty. An error text, or none.
    static std::optional<QString> extract(const QString& archivePath, const QString& destination);
};

} // namespace hlv
