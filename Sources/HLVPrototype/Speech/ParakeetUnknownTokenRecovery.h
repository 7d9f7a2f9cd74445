#pragma once

#include <QString>

#include <optional>

namespace hlv {

// The speech model writes "<unk>" where it has no token; in Russian that is nearly always
// the letter ё, which its vocabulary lacks. Elsewhere the marker is dropped.
class ParakeetUnknownTokenRecovery {
public:
    ParakeetUnknownTokenRecovery() = delete;
    static QString apply(const QString& text, const std::optional<QString>& forcedLanguage);

private:
    static bool isSentenceStart(const std::u32string& prefix);
};

} // namespace hlv
