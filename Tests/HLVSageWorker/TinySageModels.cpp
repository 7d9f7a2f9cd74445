/*
 * Runs the Python generator once for each variant and remembers the folder it filled, so later
 * callers share it; a failed run returns an empty string and is not remembered, so the next call
 * tries again.
 */
#include "TinySageModels.h"

#include <QMap>
#include <QProcess>

namespace hlv::test {

QString TinySageModels::folder(const QString& variant) {
    static QTemporaryDir root;
    static QMap<QString, QString> made;
    if (made.contains(variant))
        return made[variant];
    const QString path = root.path() + QLatin1Char('/') + variant;
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(HLV_TINY_SAGE_SCRIPT), path, variant});
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit ||
        python.exitCode() != 0) {
        qWarning("tiny model generator failed: %s", python.readAllStandardError().constData());
        return {};
    }
    made[variant] = path;
    return path;
}

} // namespace hlv::test
