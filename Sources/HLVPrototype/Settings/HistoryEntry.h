#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace hlv {

// Dates in the history file are seconds, with fraction, since 00:00:00 UTC on 1 January 2001.
inline constexpr qint64 referenceDateUnixSeconds = 978307200;
double secondsSinceReferenceDate(const QDateTime& time);
QDateTime dateFromReferenceSeconds(double seconds);
// A wall-clock reading (Scheduler::wallClock) as a date, to the millisecond.
QDateTime dateFromWallClock(std::chrono::system_clock::time_point time);

// One finished dictation as kept in the history.
struct HistoryEntry {
    QString id;         // canonical UUID text, upper-case
    double createdAt{}; // seconds since the reference date
    QString text;
    QString providerID;
    QString language;
    std::optional<qint64> unrecognizedParts; // absent when there were none

    bool operator==(const HistoryEntry&) const = default;
};

// The history file's plaintext: a compact JSON array of entries in list order.
QByteArray encodeHistory(const QList<HistoryEntry>& entries);
// Nothing when the bytes are not such an array, or any entry lacks a required key, has a
// member of the wrong type or an identifier that is not a UUID.
std::optional<QList<HistoryEntry>> decodeHistory(const QByteArray& json);

} // namespace hlv
