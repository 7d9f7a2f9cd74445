/*
 * Adds each cleaned segment to the full text first and then either pastes it or, after a copied
 * fallback, keeps it in the remainder.
 */
#include "HLVPrototype/Dictation/LiveDictationDelivery.h"

namespace hlv {

QCoro::Task<void> LiveDictationDelivery::append(QString segment) {
    const QString cleaned = m_clean(segment).trimmed();
    if (cleaned.isEmpty())
        co_return;
    // "Hello" then "world" become "Hello" and " world".
    const QString piece = m_text.isEmpty() ? cleaned : QStringLiteral(" ") + cleaned;
    m_text += piece;
    if (m_blocked) {
        m_remaining += piece;
        co_return;
    }
    TextDelivery delivery = co_await m_insert(piece);
    if (delivery.result == TextDeliveryResult::copiedFallback) {
        m_blocked = true;
        m_remaining += piece;
        co_return;
    }
    m_lastPaste = std::move(delivery.paste);
}

} // namespace hlv
