#pragma once

#include "HLVPrototype/Dictation/Insertion/TextDelivery.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace hlv {

class Paste;

// Collects one recording's segments while inserting them as they come, until the first
// piece that cannot be inserted; from then on it only collects.
class LiveDictationDelivery {
public:
    using Clean = std::function<QString(const QString&)>;
    // Pastes one piece; the delivery's paste is none when it could not be sent.
    using Insert = std::function<QCoro::Task<TextDelivery>(QString)>;

    LiveDictationDelivery(Clean clean, Insert insert)
        : m_clean(std::move(clean)), m_insert(std::move(insert)) {}

    // Segments must be appended one after another (each awaited before the next).
    QCoro::Task<void> append(QString segment);

    const QString& text() const { return m_text; }
    const QString& remaining() const { return m_remaining; }
    bool blocked() const { return m_blocked; }
    // The paste of the latest piece sent; its window may not have read it yet.
    const std::shared_ptr<Paste>& lastPaste() const { return m_lastPaste; }

private:
    QString m_text;
    QString m_remaining;
    bool m_blocked = false;
    std::shared_ptr<Paste> m_lastPaste;
    Clean m_clean;
    Insert m_insert;
};

} // namespace hlv
