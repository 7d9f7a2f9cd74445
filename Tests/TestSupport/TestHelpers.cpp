/*
 * Fixtures that change process-wide state in their constructors and undo it in their destructors:
 * the main bundle and environment variables. The environment classes record what each variable
 * held before changing it, keeping "unset" apart from "set but empty". Since each object puts back
 * what it found, objects that touch the same variable must end in the reverse order of their
 * creation.
 */
#include "TestSupport/TestHelpers.h"

#include "HLVPlatform/Bundle/Bundle.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace hlv::test {

namespace {
// TemporaryHome's m_saved is matched to these names by position, so its size and the order of both
// loops follow this array.
constexpr const char* kXdgVariables[3] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"};
}

TemporaryBundle::TemporaryBundle(const QVariantMap& info) {
    for (const char* sub : {"bin", "XPCServices", "Resources/Workers", "Resources/Runtime",
                            "Resources/Models", "Resources/Licenses"})
        QDir(m_dir.path()).mkpath(QString::fromLatin1(sub));
    // Folders and Info.json exist before the root is announced, so whatever looks the bundle up
    // from then on finds them.
    writeInfo(info);
    Bundle::setMainForTesting(m_dir.path());
}

TemporaryBundle::~TemporaryBundle() {
    Bundle::setMainForTesting(std::nullopt);
}

void TemporaryBundle::writeInfo(const QVariantMap& info) {
    QFile file(m_dir.filePath(QStringLiteral("Info.json")));
    // Replaces the whole file: after a second call, keys missing from the new `info` are gone.
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QJsonDocument(QJsonObject::fromVariantMap(info)).toJson());
}

QVariantMap TemporaryBundle::defaultInfo() {
    return {{QStringLiteral("CFBundleIdentifier"), QStringLiteral("app.halvane.mac.development")},
            {QStringLiteral("CFBundleName"), QStringLiteral("Halvane")},
            {QStringLiteral("HLVEdition"), QStringLiteral("development")}};
}

TemporaryHome::TemporaryHome() {
    int i = 0;
    for (const char* name : kXdgVariables) {
        if (qEnvironmentVariableIsSet(name))
            m_saved[i] = qgetenv(name);
        ++i;
    }
    QDir(m_dir.path()).mkpath(QStringLiteral("data"));
    QDir(m_dir.path()).mkpath(QStringLiteral("config"));
    QDir(m_dir.path()).mkpath(QStringLiteral("runtime"));
    // mkpath leaves the mode to the umask, while the XDG specification demands 0700 of the runtime
    // folder.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", m_dir.filePath(QStringLiteral("runtime")).toLocal8Bit());
}

TemporaryHome::~TemporaryHome() {
    int i = 0;
    for (const char* name : kXdgVariables) {
        if (m_saved[i])
            qputenv(name, *m_saved[i]);
        else
            qunsetenv(name);
        ++i;
    }
}

ScopedEnvironment::ScopedEnvironment(const QProcessEnvironment& environment) {
    // Variables this process has but `environment` lacks stay as they are.
    for (const QString& name : environment.keys())
        set(name.toLocal8Bit(), environment.value(name).toLocal8Bit());
}

ScopedEnvironment::~ScopedEnvironment() {
    // Newest first, because a name may be saved more than once. With A=1, set to 2 and then 3, the
    // saved values are 1 and 2; undoing backwards ends at 1, forwards would end at 2.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second)
            qputenv(it->first.constData(), *it->second);
        else
            qunsetenv(it->first.constData());
    }
}

void ScopedEnvironment::save(const QByteArray& name) {
    m_saved.emplace_back(name, qEnvironmentVariableIsSet(name.constData())
                                   ? std::optional(qgetenv(name.constData()))
                                   : std::nullopt);
}

void ScopedEnvironment::set(const QByteArray& name, const QByteArray& value) {
    // Must precede the change, or the new value would be recorded as the old one.
    save(name);
    qputenv(name.constData(), value);
}

void ScopedEnvironment::unset(const QByteArray& name) {
    save(name);
    qunsetenv(name.constData());
}

QString fixturePath(const QString& relative) {
    return QStringLiteral(HLV_TEST_FIXTURES) + QLatin1Char('/') + relative;
}

} // namespace hlv::test
