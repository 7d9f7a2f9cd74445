#pragma once

#include <QCoroTask>
#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

#include <optional>

namespace hlv::test {

// Runs a coroutine to completion, spinning the Qt event loop meanwhile.
template <class T> T await(QCoro::Task<T> task) {
    return QCoro::waitFor(std::move(task));
}
inline void await(QCoro::Task<void> task) {
    QCoro::waitFor(std::move(task));
}

// A bundle folder with Info.json and the resource folders, made the main bundle while it lives.
class TemporaryBundle {
public:
    explicit TemporaryBundle(const QVariantMap& info = defaultInfo());
    ~TemporaryBundle();
    QString root() const { return m_dir.path(); }
    void writeInfo(const QVariantMap& info);
    static QVariantMap defaultInfo();

private:
    QTemporaryDir m_dir;
};

// Points XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR at a temporary folder while it lives.
class TemporaryHome {
public:
    TemporaryHome();
    ~TemporaryHome();
    QString root() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    std::optional<QByteArray> m_saved[3];
};

QString fixturePath(const QString& relative);

} // namespace hlv::test
