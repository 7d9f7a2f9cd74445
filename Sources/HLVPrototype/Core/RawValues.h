#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace hlv {

// Each enumeration of the app is stored as its raw-value string: rawValue() writes it,
// fromRawValue<E>() accepts exactly the listed strings (letter case matters), allCases<E>()
// lists the cases in declaration order. The identifier of a case is its raw value.
template <class E>
struct RawValues; // specialised per enumeration: static constexpr std::pair<E, const char*> table[]

template <class E> QString rawValue(E value) {
    for (const auto& [v, raw] : RawValues<E>::table)
        if (v == value)
            return QString::fromLatin1(raw);
    return {};
}

template <class E> std::optional<E> fromRawValue(const QString& raw) {
    for (const auto& [v, name] : RawValues<E>::table)
        if (raw == QLatin1String(name))
            return v;
    return std::nullopt;
}

template <class E> const std::vector<E>& allCases() {
    static const std::vector<E> cases = [] {
        std::vector<E> out;
        for (const auto& entry : RawValues<E>::table)
            out.push_back(entry.first);
        return out;
    }();
    return cases;
}

} // namespace hlv
