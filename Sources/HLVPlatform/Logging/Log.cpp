/*
 * Hands each record to an optional sink and then to a Qt logging category, made on first use and
 * kept in a static registry. One mutex guards the categories, the sink and the subsystem name. The
 * subsystem must be set before a category is first asked for, because its full name is built only
 * once.
 */
#include "HLVPlatform/Logging/Log.h"

#include <QMessageLogger>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace hlv::Log {

namespace {

struct Registry {
    std::mutex mutex;
    // Category names must outlive their QLoggingCategory.
    std::map<std::string, std::pair<std::unique_ptr<std::string>, std::unique_ptr<QLoggingCategory>>>
        categories;
    Sink sink;
    QString subsystem;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Called with the registry locked.
QString subsystem() {
    const QString& id = registry().subsystem;
    return id.isEmpty() ? QStringLiteral("app.halvane.mac") : id;
}

void writeRecord(const char* name, QtMsgType type, const QString& record) {
    // Copied under the lock but called after it is released: a sink that logs, and category()
    // below, lock the same non-recursive mutex.
    Sink sink;
    {
        std::lock_guard lock(registry().mutex);
        sink = registry().sink;
    }
    if (sink)
        sink(QString::fromUtf8(name), type, record);
    const QLoggingCategory& cat = category(name);
    QMessageLogger logger(nullptr, 0, nullptr, cat.categoryName());
    switch (type) {
    case QtWarningMsg:
        if (cat.isWarningEnabled())
            logger.warning().noquote() << record;
        break;
    case QtCriticalMsg:
        if (cat.isCriticalEnabled())
            logger.critical().noquote() << record;
        break;
    default:
        if (cat.isInfoEnabled())
            logger.info().noquote() << record;
        break;
    }
}

} // namespace

const QLoggingCategory& category(const char* name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.categories.find(name);
    if (it == r.categories.end()) {
        // With no subsystem set, "net" becomes "app.halvane.mac.net". The string sits on the heap
        // because QLoggingCategory keeps only the pointer, and moving a short std::string would
        // move its characters.
        auto full = std::make_unique<std::string>(
            (subsystem() + QLatin1Char('.') + QString::fromUtf8(name)).toStdString());
        auto cat = std::make_unique<QLoggingCategory>(full->c_str(), QtInfoMsg);
        it = r.categories.emplace(name, std::make_pair(std::move(full), std::move(cat))).first;
    }
    // Still valid after the unlock, since entries are not erased and the category has its own heap
    // allocation.
    return *it->second.second;
}

void info(const char* category, const QString& record) {
    writeRecord(category, QtInfoMsg, record);
}
void warning(const char* category, const QString& record) {
    writeRecord(category, QtWarningMsg, record);
}
void error(const char* category, const QString& record) {
    writeRecord(category, QtCriticalMsg, record);
}

void setSubsystem(const QString& bundleIdentifier) {
    std::lock_guard lock(registry().mutex);
    registry().subsystem = bundleIdentifier;
}

void setSinkForTesting(Sink sink) {
    std::lock_guard lock(registry().mutex);
    registry().sink = std::move(sink);
}

} // namespace hlv::Log
