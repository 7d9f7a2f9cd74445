#pragma once

#include <QString>

#include <optional>

namespace hlv::XdgPaths {

// $XDG_DATA_HOME, default ~/.local/share: stands for Application Support.
QString applicationSupport();
// $XDG_CONFIG_HOME, default ~/.config: where the user defaults live.
QString configHome();
// The file of the app's user defaults: <config>/halvane/<bundle identifier>.json.
QString userDefaultsFile(const QString& bundleIdentifier);

// A private folder for sockets and key files: <$XDG_RUNTIME_DIR>/halvane, or
// <tmp>/halvane-<uid> when there is no runtime folder. Created 0700; refused (nothing) when
// it exists but is not a real folder owned by this user with mode 0700.
std::optional<QString> privateRuntimeDirectory();

// Creates `path` (and parents) and makes sure it is a folder of ours with exactly `mode`.
bool ensurePrivateDirectory(const QString& path, int mode = 0700);

} // namespace hlv::XdgPaths
