#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace hlv {

// Names the dominant language of a text as an ISO 639-1 code ("ru", "en"), or nothing when it
// cannot tell. Implementations keep no state between calls and may be used from any thread.
class DominantLanguageRecognizer {
public:
    virtual ~DominantLanguageRecognizer() = default;
    virtual std::optional<QString> dominantLanguage(const QString& text) const = 0;
};

// On the CLD2 compact language detector.
class Cld2LanguageRecognizer final : public DominantLanguageRecognizer {
public:
    std::optional<QString> dominantLanguage(const QString& text) const override;
    // A stateless instance for callers that are not handed one.
    static std::shared_ptr<const DominantLanguageRecognizer> shared();
};

} // namespace hlv
