/*
 * Cuts a long text into runs of words, awaits the base provider for one run at a time and joins
 * the answers with the original gaps between them. A text that fits in one piece goes straight to
 * the base, whose errors then reach the caller.
 */
#include "HLVPrototype/Refinement/BoundedRefinementProvider.h"

#include "HLVPlatform/Concurrency/CancellationError.h"
#include "HLVPlatform/Text/UnicodeText.h"

namespace hlv {

QString BoundedRefinementProvider::providerID() const {
    return m_base ? m_base->providerID() : QString();
}

// A text of 95 words gives pieces of 40, 40 and 15 words.
std::vector<BoundedRefinementProvider::Piece> BoundedRefinementProvider::pieces(const QString& text) {
    const std::vector<UnicodeText::TextRange> words = UnicodeText::wordRanges(text);
    // The whole input, outer white space included, becomes the single piece; this also covers a
    // text without words. More than 40 words give at least two pieces, so refine() can tell the
    // cases apart by size.
    if (words.size() <= static_cast<std::size_t>(maxWordsPerPiece))
        return {Piece{QString(), text}};

    std::vector<Piece> out;
    qsizetype previousEnd = 0;
    for (std::size_t first = 0; first < words.size(); first += maxWordsPerPiece) {
        const std::size_t last = std::min(first + maxWordsPerPiece, words.size()) - 1;
        const bool isLastRun = last + 1 == words.size();
        const qsizetype begin = words[first].begin;
        // Trailing characters go with the last run, as no later separator could carry them.
        const qsizetype end = isLastRun ? text.size() : words[last].end;
        out.push_back(Piece{text.sliced(previousEnd, begin - previousEnd), text.sliced(begin, end - begin)});
        previousEnd = end;
    }
    return out;
}

QCoro::Task<QString> BoundedRefinementProvider::refine(QString text, std::stop_token stop) {
    // Keep the base alive for the whole task even if this wrapper goes away meanwhile.
    const RefinementProviderPtr base = m_base;
    const std::vector<Piece> split = pieces(text);
    if (split.size() == 1)
        co_return co_await base->refine(std::move(text), stop);

    QString result;
    for (const Piece& piece : split) {
        if (stop.stop_requested())
            throw CancellationError();
        QString taken;
        bool cancelled = false;
        try {
            QString answer = co_await base->refine(piece.text, stop);
            // A blank answer counts as no answer, so it cannot delete a stretch of the transcript.
            taken = UnicodeText::trimmed(answer).isEmpty() ? piece.text : std::move(answer);
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
            // A failed piece keeps its recognised text; the others are still refined.
            taken = piece.text;
        }
        // Cancellation abandons the whole text, including pieces already refined, unlike the other
        // failures, which cost one piece.
        if (cancelled)
            throw CancellationError();
        result += piece.separator;
        result += taken;
    }
    co_return result;
}

} // namespace hlv
