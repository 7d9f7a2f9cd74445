/*
 * Converts history entries to and from JSON, and their dates between Qt, the system clock and
 * seconds since the reference date. Encoding writes whatever the list holds, whereas decoding
 * checks each entry and gives up the whole list at the first bad one, so a caller never gets a
 * partial history.
 */
#include "HLVPrototype/Settings/HistoryEntry.h"

#include "HLVPlatform/Util/Uuid.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace hlv {

// Subtracts in whole milliseconds and divides last, which keeps the fraction: 978307201500 ms
// since the Unix epoch becomes 1.5.
double secondsSinceReferenceDate(const QDateTime& time) {
    return static_cast<double>(time.toMSecsSinceEpoch() - referenceDateUnixSeconds * 1000) / 1000.0;
}

QDateTime dateFromReferenceSeconds(double seconds) {
    // Rounds instead of truncating, because a decimal fraction times 1000 can land just below the
    // whole millisecond and would lose one.
    return QDateTime::fromMSecsSinceEpoch(referenceDateUnixSeconds * 1000 + std::llround(seconds * 1000.0),
                                          Qt::UTC);
}

QDateTime dateFromWallClock(std::chrono::system_clock::time_point time) {
    // Floor rounds towards the past even before 1970, where a plain cast would round towards zero:
    // -0.5 ms becomes -1, not 0.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

QByteArray encodeHistory(const QList<HistoryEntry>& entries) {
    // The ordered variant keeps the keys in the order they are set here; the default one would
    // sort them by name.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const HistoryEntry& entry : entries) {
        nlohmann::ordered_json object;
        object["id"] = entry.id.toUpper().toStdString();
        // Must be finite: the library writes NaN and infinity as null, which decodeHistory
        // refuses.
        object["createdAt"] = entry.createdAt;
        object["text"] = entry.text.toStdString();
        object["providerID"] = entry.providerID.toStdString();
        object["language"] = entry.language.toStdString();
        if (entry.unrecognizedParts)
            object["unrecognizedParts"] = *entry.unrecognizedParts;
        array.push_back(std::move(object));
    }
    // The indent of -1 gives the compact form. With the replace handler, invalid UTF-8 turns into
    // the replacement character instead of making dump throw.
    return QByteArray::fromStdString(array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<QList<HistoryEntry>> decodeHistory(const QByteArray& json) {
    // The last argument turns parse exceptions off; malformed input comes back as a discarded
    // value, tested next.
    const nlohmann::json array = nlohmann::json::parse(json.constBegin(), json.constEnd(), nullptr, false);
    if (array.is_discarded() || !array.is_array())
        return std::nullopt;
    QList<HistoryEntry> entries;
    entries.reserve(static_cast<qsizetype>(array.size()));
    for (const nlohmann::json& object : array) {
        if (!object.is_object())
            return std::nullopt;
        // Treats a missing key and a value of another type alike; an empty string is accepted.
        const auto string = [&](const char* key) -> std::optional<QString> {
            const auto it = object.find(key);
            if (it == object.end() || !it->is_string())
                return std::nullopt;
            return QString::fromStdString(it->get<std::string>());
        };
        const std::optional<QString> id = string("id");
        const std::optional<QString> text = string("text");
        const std::optional<QString> providerID = string("providerID");
        const std::optional<QString> language = string("language");
        const auto createdAt = object.find("createdAt");
        if (!id || !isUuidString(*id) || !text || !providerID || !language || createdAt == object.end() ||
            !createdAt->is_number() || !std::isfinite(createdAt->get<double>()))
            return std::nullopt;
        // The identifier is accepted in either case and stored in upper case, so decoded entries
        // compare equal to encoded ones.
        HistoryEntry entry{id->toUpper(), createdAt->get<double>(), *text, *providerID, *language,
                           std::nullopt};
        // An absent key and an explicit null both leave the field unset.
        if (const auto parts = object.find("unrecognizedParts"); parts != object.end() && !parts->is_null()) {
            // The parser stores 3 as unsigned and -1 as signed, and is_number_integer is true for
            // both, so the unsigned case comes first. There 9223372036854775808, one above the
            // signed maximum, is refused before the cast. A value written as 2.0 is a float and
            // ends in the last branch.
            if (parts->is_number_unsigned()) {
                if (parts->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                    return std::nullopt;
                entry.unrecognizedParts = static_cast<qint64>(parts->get<std::uint64_t>());
            } else if (parts->is_number_integer()) {
                entry.unrecognizedParts = parts->get<std::int64_t>();
            } else {
                return std::nullopt;
            }
        }
        entries.append(std::move(entry));
    }
    return entries;
}

} // namespace hlv
