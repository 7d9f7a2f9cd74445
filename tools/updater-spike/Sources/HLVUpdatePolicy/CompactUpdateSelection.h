#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace hlv {

// Picks the compact package out of the feed's items when, and only when, it carries the
// newest build on offer and this installation may take it.
class CompactUpdateSelection {
public:
    struct Candidate {
        QString build;                  // the item's build number as offered
        std::optional<QString> channel; // none for the default channel
    };

    CompactUpdateSelection() = delete;

    // Index into `candidates` of the compact item, or none.
    static std::optional<std::size_t> preferredIndex(const std::vector<Candidate>& candidates,
                                                     const std::optional<QString>& compactChannel,
                                                     bool eligible);

    // The whole text as an unsigned 64-bit decimal number: ASCII digits, optionally led by one
    // "+", or by "-" when every digit is 0. Anything else, or 2^64 and more, is unreadable.
    static std::optional<std::uint64_t> buildNumber(const QString& text);
};

} // namespace hlv
