/*
 * Holds one transcript until its timer, clear() or the next replace() drops it.
 */
#include "HLVPrototype/Dictation/Insertion/LastTranscriptBuffer.h"

namespace hlv {

void LastTranscriptBuffer::clear() {
    m_expiry.cancel();
    m_text.reset();
    m_generation += 1;
    if (onAvailabilityChange)
        onAvailabilityChange(false);
}

// Clearing first makes listeners hear false, then true, and raises the generation by two: from 0
// to 2.
void LastTranscriptBuffer::replace(const QString& text) {
    clear();
    m_text = text;
    m_generation += 1;
    const std::uint64_t generation = m_generation;
    if (onAvailabilityChange)
        onAvailabilityChange(true);
    m_expiry = m_scheduler.after(m_retention, [this, generation] {
        if (m_generation == generation)
            clear();
    });
}

} // namespace hlv
