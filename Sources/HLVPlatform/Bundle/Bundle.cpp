/*
 * Resolves the folder a program belongs to and derives the paths of its parts and its information
 * keys from it. main() hands out one process-wide Bundle: a test bundle if one is set, else the
 * real one, which setMainProgram() fixes or the first call finds from the executable. Both are
 * kept under one mutex, which covers the lookup and not later use of the returned reference. Paths
 * are built by joining strings, without checking that anything exists there.
 */
#include "HLVPlatform/Bundle/Bundle.h"

#include "HLVPlatform/Util/AtomicFile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <mutex>

namespace hlv {

namespace {

constexpr qint64 kMaxInfoBytes = 1024 * 1024;

struct MainBundle {
    std::mutex mutex;
    std::unique_ptr<Bundle> real;
    std::unique_ptr<Bundle> test;
};

MainBundle& mainBundle() {
    static MainBundle m;
    return m;
}

} // namespace

// Cleaning removes trailing slashes and dot segments, so "/a/b/../c/" is stored as "/a/c" and the
// appended parts join with one slash.
Bundle::Bundle(QString rootPath) : m_root(QDir::cleanPath(std::move(rootPath))) {}

Bundle& Bundle::main() {
    auto& m = mainBundle();
    std::lock_guard lock(m.mutex);
    if (m.test)
        return *m.test;
    if (!m.real)
        m.real = std::make_unique<Bundle>(
            locateRoot(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()));
    return *m.real;
}

void Bundle::setMainProgram(const QString& executablePath) {
    auto& m = mainBundle();
    std::lock_guard lock(m.mutex);
    // Destroys the previous Bundle, so a reference obtained from main() before this call dangles.
    m.real = std::make_unique<Bundle>(locateRoot(executablePath));
}

void Bundle::setMainForTesting(std::optional<QString> rootPath) {
    auto& m = mainBundle();
    std::lock_guard lock(m.mutex);
    // The real bundle stays untouched beneath, ready for when the test one is reset.
    m.test = rootPath ? std::make_unique<Bundle>(*rootPath) : nullptr;
}

QString Bundle::locateRoot(const QString& executablePath) {
    QDir dir = QFileInfo(executablePath).absoluteDir();
    const QString start = dir.absolutePath();
    // Level 0 is the executable's own folder. For /opt/app/bin/tool the folders tried are
    // /opt/app/bin, /opt/app, /opt and /.
    for (int level = 0; level <= 3; ++level) {
        if (QFileInfo::exists(dir.filePath(QStringLiteral("Info.json"))))
            return dir.absolutePath();
        if (!dir.cdUp())
            break;
    }
    return start;
}

QVariantMap Bundle::infoDictionary() const {
    if (m_testInfo)
        return *m_testInfo;
    const auto read = readWholeFile(m_root + QStringLiteral("/Info.json"), kMaxInfoBytes);
    if (read.status != FileReadResult::Status::ok)
        return {};
    QJsonParseError error{};
    const auto doc = QJsonDocument::fromJson(read.data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    return doc.object().toVariantMap();
}

std::optional<QString> Bundle::string(const QString& key) const {
    const auto v = object(key);
    // A missing key gives an invalid QVariant, which fails this check too.
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

void Bundle::setInfoDictionaryForTesting(std::optional<QVariantMap> info) {
    m_testInfo = std::move(info);
}

QString Bundle::resourcesPath() const {
    return m_root + QStringLiteral("/Resources");
}
QString Bundle::resourcePath(const QString& relative) const {
    return resourcesPath() + QLatin1Char('/') + relative;
}
QString Bundle::executablesPath() const {
    return m_root + QStringLiteral("/bin");
}
QString Bundle::xpcServicesPath() const {
    return m_root + QStringLiteral("/XPCServices");
}
QString Bundle::workersPath() const {
    return resourcesPath() + QStringLiteral("/Workers");
}
QString Bundle::runtimePath() const {
    return resourcesPath() + QStringLiteral("/Runtime");
}
QString Bundle::modelsPath() const {
    return resourcesPath() + QStringLiteral("/Models");
}

} // namespace hlv
