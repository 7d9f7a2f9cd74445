#pragma once

#include <QString>
#include <QTemporaryDir>

namespace hlv::test {

// Tiny SAGE model folders made once per test run by the Python generator (Debian python3-onnx).
class TinySageModels {
public:
    // A folder for the variant ("text", "endless", "tie", "guarded", "badlogits"); empty on failure.
    static QString folder(const QString& variant);
    static QString workerPath() { return QStringLiteral(HLV_SAGE_WORKER); }
    // What the "text" variant spells.
    static QString spelledText() { return QStringLiteral("Привет, мир."); }
};

} // namespace hlv::test
