#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>

namespace hlv {

// Collects one recording's segments while inserting them as they come, until the first
// piece that cannot be inserted; from then on it only collects.
class LiveDictationDelivery {
public:
    using Clean = std::function<QString(const QString&)>;
    using Insert = std::function<QCoro::Task<bool>(QString)>;

    LiveDictationDelivery(Clean clean, Insert insert)
        : m_clean(std::move(clean)), m_insert(std::move(insert)) {}

    // Segments must be appended one after another (each awaited before the next).
    QCoro::Task<void> append(QString segment);

    const QString& text() const { return m_text; }
    const QString& remaining() const { return m_remaining; }
    bool blocked() const { return m_blocked; }

private:
    QString m_text;
    QString m_remaining;
    bool m_blocked = false;
    Clean m_clean;
    Insert m_insert;
};

} // namespace hlv
