#include "HLVPrototype/Refinement/TranscriptPipeline.h"

#include "HLVPrototype/Refinement/FillerWordRemoval.h"
#include "HLVPrototype/Refinement/PersonalVocabulary.h"

#include <optional>

namespace hlv {

QString TranscriptPipeline::Cleanup::apply(const QString& text) const {
    return PersonalVocabulary::apply(personalVocabulary,
                                     removeFillerWords ? FillerWordRemoval::apply(text) : text);
}

TranscriptPipeline::TranscriptPipeline(RefinementProviderPtr refinement, Cleanup cleanup)
    : m_refinement(std::move(refinement)), m_cleanup(std::move(cleanup)) {}

QCoro::Task<QString> TranscriptPipeline::refine(QString recognised) const {
    // Held here: the caller may drop the pipeline while the refinement runs.
    const RefinementProviderPtr refinement = m_refinement;
    std::optional<QString> refined;
    try {
        QCoro::Task<QString> task = refinement->refine(recognised);
        refined = co_await task;
    } catch (...) {
        // The raw recognised text is used; the refinement's error is dropped.
    }
    co_return refined && !refined->trimmed().isEmpty() ? *refined : recognised;
}

} // namespace hlv
