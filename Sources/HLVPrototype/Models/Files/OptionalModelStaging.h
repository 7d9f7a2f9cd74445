#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"

#include <QString>

#include <functional>
#include <optional>

namespace hlv {

// Where optional models are staged and installed under Application Support, and the moves that
// put them in place. Installs and imports write only here, never into the bundle or the
// verified store. Blocking file work: call it off the main thread (removeLeftovers excepted,
// which touches only a handful of entries).
struct OptionalModelStaging {
    OptionalModelStaging() = delete;

    // A/"HLV/Downloads": staging files and folders.
    static QString downloadsFolder(const QString& applicationSupport);
    // A/"HLV/Models/" + the model's folder and file.
    static QString installedModelFile(const QString& applicationSupport, SmartLocalModel model);
    // A/"HLV/Models/SAGE-95M-INT8".
    static QString installedSageFolder(const QString& applicationSupport);
    // A new staging file: downloads folder/<model folder>-<UUID>.gguf.
    static QString newModelStagingFile(const QString& applicationSupport, SmartLocalModel model);
    // A new staging folder: downloads folder/SAGE-<UUID>.
    static QString newSageStagingFolder(const QString& applicationSupport);

    // Removes staging files and folders that an earlier run left behind (a crash or a kill
    // during an install). Only entries named as above are touched.
    static void removeLeftovers(const QString& applicationSupport);

    // Moves the finished file `staging` to `destination` in one step, replacing what is there:
    // the old file stays in place until the new one has taken its name. The errno on failure
    // (`staging` is then left for the caller to remove).
    static std::optional<int> moveFileIntoPlace(const QString& staging, const QString& destination);
    // Copies `source` to the new file `staging` and gives the copy the name `destination` only
    // once it is complete, never over a file that lies there; a failed copy leaves neither file.
    // The errno on failure.
    static std::optional<int> copyIntoPlace(const QString& source, const QString& staging,
                                            const QString& destination);
    // Moves a finished folder into place: an existing folder is swapped out and removed only
    // afterwards, and is back in place when the move fails.
    static std::optional<int> moveFolderIntoPlace(const QString& staging, const QString& destination,
                                                  const QString& applicationSupport);
    // The same for any folder: an existing `destination` is exchanged with `staging` in one
    // step and then removed. Only where the file system cannot exchange does the old folder
    // step aside first, under the name `asideName` gives (one that a later clean-up removes).
    static std::optional<int> replaceFolder(const QString& staging, const QString& destination,
                                            const std::function<QString()>& asideName);
};

} // namespace hlv
