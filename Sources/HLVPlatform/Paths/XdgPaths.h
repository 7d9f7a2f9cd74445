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

// Where one user's running instance on one X display keeps its lock and socket, found alike by
// every launch of that user on that display whatever XDG_RUNTIME_DIR or TMPDIR say:
// /run/user/<uid>/halvane when the system made that folder for the user (owned by them, writable by
// nobody else), else /tmp/halvane-<uid>; in it a 0700 folder per display. Nothing when a folder on
// the way is not the user's own.
std::optional<QString> instanceDirectory(const QString& display);
// The same below other roots (tests): `userRuntimeRoot`/<uid>, else `temporaryRoot`/halvane-<uid>.
std::optional<QString> instanceDirectory(const QString& display, const QString& userRuntimeRoot,
                                         const QString& temporaryRoot);
// The folder name of a display: ":0", ":0.0" and "unix:0" are one display.
QString displayFolderName(const QString& display);

// Creates `path` (and parents) and makes sure it is a folder of ours with exactly `mode`.
bool ensurePrivateDirectory(const QString& path, int mode = 0700);

} // namespace hlv::XdgPaths
