/*
 * Runs each text as a job on a queue: it asks the model's local server for a candidate, projects
 * that onto the recognised words and checks the result before returning it. Each step that fails
 * ends the job with an error rather than a partial result, so the caller decides what to do with
 * the original text. Failures travel out of the job as a stored exception and are thrown again in
 * the awaiting coroutine.
 */
#include "HLVPrototype/Refinement/QwenLocalRefinementProvider.h"

#include "HLVPrototype/Core/HLVError.h"
#include "HLVPrototype/Refinement/ConservativeFormattingProjection.h"
#include "HLVPrototype/Refinement/QwenPersistentServer.h"
#include "HLVPrototype/Refinement/QwenServerPool.h"

#include "HLVPlatform/Text/RegularExpression.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace hlv {

namespace {

// Counts user-perceived characters, so a letter with combining marks is one. The finder returns -1
// past the end, which ends the loop and gives 0 for an empty text.
qsizetype graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// Counts the changes from white space to anything else, so repeated blanks do not add words.
qsizetype wordCount(const QString& text) {
    qsizetype count = 0;
    bool inWord = false;
    for (const QChar c : text) {
        const bool space = c.isSpace();
        if (!space && !inWord)
            ++count;
        inWord = !space;
    }
    return count;
}

} // namespace

QwenLocalRefinementProvider::QwenLocalRefinementProvider(QwenServerPool& pool, SmartLocalModel model,
                                                         bool prewarm)
    : m_pool(pool), m_providerID(rawValue(model) + QStringLiteral("-local")), m_model(model),
      m_queue(QStringLiteral("app.halvane.mac.qwen-refinement")) {
    if (prewarm)
        m_pool.activate(model);
}

QStringList QwenLocalRefinementProvider::serverArguments(const QString& modelPath, const QString& socketPath,
                                                         const QString& apiKeyFile) {
    return QwenPersistentServer::serverArguments(modelPath, socketPath, apiKeyFile);
}

// The job captures `this`, so the provider must outlive it, and holds its own copy of the text.
// The stop token is not used: a queued job is not cut short by a stop request.
QCoro::Task<QString> QwenLocalRefinementProvider::refine(QString text, std::stop_token) {
    // WORKAROUND: g++ 12 destroys a capturing lambda written inside a co_await expression twice;
    // the job and its task are named locals so the expression holds no temporary.
    auto job = [this, text] { return run(text); };
    QCoro::Task<Outcome> pending = m_queue.run(std::move(job));
    const Outcome outcome = co_await std::move(pending);
    if (const auto* error = std::get_if<std::exception_ptr>(&outcome))
        std::rethrow_exception(*error);
    co_return std::get<QString>(outcome);
}

// Turns every exception into a value of Outcome, so none escapes into the queue. The model's
// readiness is checked before the server is requested from the pool, so a missing model starts
// nothing.
QwenLocalRefinementProvider::Outcome QwenLocalRefinementProvider::run(const QString& text) const {
    try {
        if (!m_pool.environment()->isReady(m_model))
            throw HLVError::smartModelMissing();
        const auto server = m_pool.server(m_model);
        server->startIfNeeded();
        // No waiting for a start under way: the piece keeps its recognised text.
        if (!server->isReadyForRequests())
            throw HLVError::smartRefinementFailed();
        const std::optional<QString> candidate = server->refine(text);
        if (!candidate)
            throw HLVError::smartRefinementFailed();
        // From here on the raw answer is out of play; the check below and the caller see only the
        // projected text.
        const std::optional<QString> projected = ConservativeFormattingProjection::project(text, *candidate);
        if (!projected)
            throw HLVError::smartRefinementFailed();
        if (!isSafe(text, *projected))
            throw HLVError::smartRefinementFailed();
        return *projected;
    } catch (...) {
        return std::current_exception();
    }
}

// Last check on the projected text: similar length, the same number of words and the same numbers
// in the same order.
bool QwenLocalRefinementProvider::isSafe(const QString& original, const QString& candidate) {
    // The floor of 1 avoids a division by zero for an empty original.
    const double ratio = static_cast<double>(graphemeCount(candidate)) /
                         static_cast<double>(std::max<qsizetype>(graphemeCount(original), 1));
    if (ratio < kMinimumLengthRatio || ratio > kMaximumLengthRatio)
        return false;
    if (wordCount(original) != wordCount(candidate))
        return false;
    return numbers(original) == numbers(candidate);
}

// A dot or comma belongs to a number only when a digit follows, so "2.10, 3" gives "2.10" and "3".
// Matches are compared as text, which makes "1,000" and "1.000" different.
QStringList QwenLocalRefinementProvider::numbers(const QString& text) {
    // \d is every decimal digit of Unicode.
    static const RegularExpression pattern(QStringLiteral("\\d+(?:[.,]\\d+)*"));
    return pattern.allMatches(text);
}

} // namespace hlv
