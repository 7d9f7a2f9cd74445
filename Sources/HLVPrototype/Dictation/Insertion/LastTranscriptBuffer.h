#pragma once

#include "HLVPlatform/Scheduling/Scheduler.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace hlv {

// The most recent transcript, kept for a limited time so the menu can copy it again.
class LastTranscriptBuffer {
public:
    LastTranscriptBuffer(Duration retention, Scheduler& scheduler)
        : m_retention(retention), m_scheduler(scheduler) {}

    void replace(const QString& text);
    void clear();

    const std::optional<QString>& text() const { return m_text; }
    Duration retention() const { return m_retention; }
    std::uint64_t generation() const { return m_generation; }

    // Told true when a transcript is stored and false whenever it is dropped.
    std::function<void(bool available)> onAvailabilityChange;

private:
    Duration m_retention;
    Scheduler& m_scheduler;
    std::optional<QString> m_text;
    std::uint64_t m_generation = 0;
    TimerHandle m_expiry; // dropping the buffer cancels it
};

} // namespace hlv
