#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace hlv {

// The running app's bundle as an update finds it: whether it may be replaced, what earlier
// updates left beside it, and whether the app still runs from it.
struct BundleInPlace {
    // Why the app at `bundlePath` may not replace itself, or none: its folder must hold a whole
    // bundle and nothing else.
    static std::optional<QString> refusal(const QString& bundlePath);

    // The staging folders an earlier run left beside the bundle (".NAME.update-XXXXXX"); one that
    // is held (see holdStagingFolder) is passed over.
    static QStringList leftoverStagingFolders(const QString& bundlePath);

    // Holds `folder` against the start-up sweep of other copies of the app for as long as the
    // returned descriptor stays open; -1 when the folder cannot be opened.
    static int holdStagingFolder(const QString& folder);

    // Whether `program` (the running app's program file) is still the bundle's `executable`:
    // another copy of the app that swapped the bundle first leaves this one running from a file
    // that is no longer there.
    static bool runsFrom(const QString& program, const QString& bundlePath, const QString& executable);
};

} // namespace hlv
