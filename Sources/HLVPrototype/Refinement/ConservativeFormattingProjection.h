#pragma once

#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace hlv {

// Keeps every recognised word as recognised and takes from a model's answer (the candidate)
// only the punctuation around each word and an upper-case first letter. Refuses (nothing)
// when either text has no word or the two share too few words.
class ConservativeFormattingProjection {
public:
    ConservativeFormattingProjection() = delete;

    static std::optional<QString> project(const QString& original, const QString& candidate);

    // One word split into its leading punctuation, its core and its trailing punctuation.
    struct Token {
        QString leading;
        QString core;
        QString trailing;
        // Case-folded, canonically decomposed core: equal keys are matching cores.
        QString key;

        explicit Token(QStringView word);
        static bool isPunctuation(QStringView character);
        bool operator==(const Token&) const = default;
    };

    // For each recognised token, the index of its candidate token, or nothing.
    static std::vector<std::optional<std::size_t>> alignment(const std::vector<Token>& originals,
                                                             const std::vector<Token>& candidates);
    // The recognised core, its first letter raised when the candidate's first letter is upper case.
    static QString capitalizedLikeCandidate(const QString& core, const QString& candidateCore);
};

} // namespace hlv
