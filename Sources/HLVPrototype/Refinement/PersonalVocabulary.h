#pragma once

#include <QString>

namespace hlv {

// Applies the user's "spoken = written" lines to a transcript, line by line in order.
class PersonalVocabulary {
public:
    PersonalVocabulary() = delete;

    // Malformed lines are skipped; the written form is inserted exactly as typed.
    static QString apply(const QString& vocabulary, const QString& text);
};

} // namespace hlv
