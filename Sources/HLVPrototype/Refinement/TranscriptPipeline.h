#pragma once

#include "HLVPrototype/Refinement/RefinementProvider.h"

#include <QCoroTask>
#include <QString>

namespace hlv {

// The one way a recognised segment becomes delivered text: the refinement of the segment,
// then filler removal and the personal vocabulary. Refinement runs per recognised segment; the
// clean-up runs once on what is delivered, which is a single segment when the text is inserted
// while recording and the joined segments otherwise.
class TranscriptPipeline {
public:
    // The user's clean-up choices as the settings hold them.
    struct Cleanup {
        bool removeFillerWords = false;
        QString personalVocabulary;

        // Filler removal when chosen, then the vocabulary.
        QString apply(const QString& text) const;
    };

    TranscriptPipeline(RefinementProviderPtr refinement, Cleanup cleanup);

    // The refined segment; the recognised text itself when the refinement fails or gives back
    // nothing but white space.
    QCoro::Task<QString> refine(QString recognised) const;
    QString clean(const QString& text) const { return m_cleanup.apply(text); }

private:
    RefinementProviderPtr m_refinement;
    Cleanup m_cleanup;
};

} // namespace hlv
