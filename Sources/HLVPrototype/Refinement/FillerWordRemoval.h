#pragma once

#include <QString>
#include <QStringList>

namespace hlv {

// Deletes common Russian and English filler words and phrases from a finished transcript and
// repairs the spacing and punctuation they leave behind.
class FillerWordRemoval {
public:
    FillerWordRemoval() = delete;

    // The phrases, in their stored order.
    static const QStringList& fillers();
    // A text of nothing but fillers, punctuation and white space comes back unchanged.
    static QString apply(const QString& text);
};

} // namespace hlv
