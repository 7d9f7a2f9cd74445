#include "HLVPrototype/Dictation/Insertion/TextInsertionService.h"

#include "HLVPlatform/Events/PasteKeystroke.h"
#include "HLVPlatform/Logging/Log.h"
#include "HLVPrototype/Dictation/Insertion/InsertionFocusPolicy.h"

#include <algorithm>

namespace hlv {

namespace {

constexpr const char* kLogCategory = "live-insertion";

bool sameApplication(const std::optional<RunningApplication>& a, const std::optional<RunningApplication>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || a->processIdentifier == b->processIdentifier;
}

// Why a transcript went to the clipboard instead of into the application.
void logCopiedInstead(LiveInsertionBlock reason) {
    Log::info(kLogCategory, QStringLiteral("event=copied_instead_of_pasted reason=%1").arg(rawValue(reason)));
}

} // namespace

TextInsertionService::TextInsertionService(Pasteboard& pasteboard, Workspace& workspace,
                                           PasteEventPoster& poster, Scheduler& scheduler,
                                           std::function<bool()> shouldRestorePreviousClipboard,
                                           Pasteboard* primarySelection)
    : m_pasteboard(pasteboard), m_primarySelection(primarySelection), m_workspace(workspace),
      m_poster(poster), m_scheduler(scheduler),
      m_shouldRestorePreviousClipboard(std::move(shouldRestorePreviousClipboard)) {}

bool TextInsertionService::PendingRestore::stillOwnsAny() const {
    return transaction.stillOwnsTemporaryContents() || (primary && primary->stillOwnsTemporaryContents());
}

// Only the target's own program counts: a clipboard manager reads every write.
bool TextInsertionService::PendingRestore::transcriptWasRequested() const {
    return (transaction.stillOwnsTemporaryContents() &&
            transaction.pasteboard().contentsWereRequestedBy(reader)) ||
           (primary && primary->stillOwnsTemporaryContents() &&
            primary->pasteboard().contentsWereRequestedBy(reader));
}

void TextInsertionService::PendingRestore::restorePrimary() const {
    if (primary && primary->stillOwnsTemporaryContents())
        primary->previous().restore(primary->pasteboard());
}

TextInsertionService::~TextInsertionService() = default;

void TextInsertionService::writePrivateText(const QString& text,
                                            const std::optional<QByteArray>& ownershipMarker,
                                            Pasteboard& pasteboard) {
    ClipboardSnapshot::privateTranscript(text, ownershipMarker).restore(pasteboard);
}

void TextInsertionService::beginDictationSession() {
    m_lastLiveDeliveryResult.reset();
    m_liveBlockReason.reset();
    endDictationSession();
    m_liveFocusChanged = false;
    m_meantFor.reset();
    m_unpastedLiveText.clear();

    const auto front = m_workspace.frontmostApplication();
    if (!front || front->processIdentifier == m_workspace.ownProcessIdentifier() ||
        InsertionFocusPolicy::transientMenuBarApplications().contains(front->bundleIdentifier))
        return;
    m_applicationAtRecordingStart = front;
    m_meantFor = front;
    m_liveFocusObserver = m_workspace.notificationCenter().addObserver(
        Workspace::didActivateApplicationNotification, [this](const Notification& notification) {
            std::optional<qint64> pid;
            const QVariant value = notification.userInfo.value(Workspace::applicationUserInfoKey);
            if (value.isValid())
                pid = value.toLongLong();
            if (!m_applicationAtRecordingStart) {
                if (pid)
                    m_liveFocusChanged = true;
            } else if (!pid || *pid != m_applicationAtRecordingStart->processIdentifier) {
                m_liveFocusChanged = true;
            }
        });
}

void TextInsertionService::endDictationSession() {
    m_applicationAtRecordingStart.reset();
    m_liveFocusObserver.reset();
}

std::optional<PasteKeystroke> TextInsertionService::copiedTextKeystroke() const {
    if (!m_meantFor)
        return PasteKeystroke::controlV;
    if (m_ignoredPasteIn == m_meantFor)
        return std::nullopt;
    return pasteKeystrokeForWindowClass(m_meantFor->bundleIdentifier);
}

void TextInsertionService::writeCopiedText(const QString& text) {
    writePrivateText(text, std::nullopt, m_pasteboard);
    const std::optional<PasteKeystroke> keystroke = copiedTextKeystroke();
    if (m_primarySelection && keystroke && pastesPrimarySelection(*keystroke))
        writePrivateText(text, std::nullopt, *m_primarySelection);
}

bool TextInsertionService::blockLive(LiveInsertionBlock reason) {
    if (!m_liveBlockReason)
        m_liveBlockReason = reason;
    return false;
}

QCoro::Task<bool> TextInsertionService::insertLiveSegment(QString text) {
    if (m_liveBlockReason)
        co_return false;
    if (m_liveFocusChanged)
        co_return blockLive(LiveInsertionBlock::appChanged);
    const auto target = m_applicationAtRecordingStart;
    if (!target || m_workspace.isTerminated(*target))
        co_return blockLive(LiveInsertionBlock::noTarget);
    const auto front = m_workspace.frontmostApplication();
    if (!front || front->processIdentifier != target->processIdentifier)
        co_return blockLive(LiveInsertionBlock::targetNotActive);
    if (m_poster.isSecureEventInputEnabled())
        co_return blockLive(LiveInsertionBlock::secureInput);
    if (!m_poster.hasPostEventAccess())
        co_return blockLive(LiveInsertionBlock::noPermission);

    const TextDeliveryResult result = co_await insertOrCopy(std::move(text), true);
    m_lastLiveDeliveryResult = result;
    const bool dispatched = result != TextDeliveryResult::copiedFallback;
    Log::info(kLogCategory, QStringLiteral("paste_dispatched=%1").arg(dispatched ? "true" : "false"));
    co_return dispatched;
}

QCoro::Task<TextDeliveryResult> TextInsertionService::insertOrCopy(QString text, bool liveOnly) {
    // An earlier paste's restore must be over before the clipboard is written again.
    co_await m_pasteCleanup.finish();
    std::optional<RunningApplication> target;
    if (liveOnly)
        target = m_applicationAtRecordingStart;
    else
        target = co_await restoreEditingApplicationIfNeeded();
    do {
        co_await m_pasteCleanup.finish();
    } while (m_pasteCleanup.hasPending());

    // The window did not read the piece before this one: nothing more goes in by paste.
    if (liveOnly && m_liveBlockReason)
        co_return TextDeliveryResult::copiedFallback;
    if (liveOnly && (m_liveFocusChanged || !sameApplication(target, m_applicationAtRecordingStart))) {
        blockLive(LiveInsertionBlock::appChanged);
        co_return TextDeliveryResult::copiedFallback;
    }
    if (!target && m_applicationAtRecordingStart)
        m_meantFor = m_applicationAtRecordingStart;
    co_return dispatchPasteOrCopy(text, target, liveOnly);
}

QCoro::Task<std::optional<RunningApplication>> TextInsertionService::restoreEditingApplicationIfNeeded() {
    const auto front = m_workspace.frontmostApplication();
    const qint64 ownPid = m_workspace.ownProcessIdentifier();
    std::optional<RunningApplication> candidate;
    if (front && front->processIdentifier != ownPid &&
        !InsertionFocusPolicy::transientMenuBarApplications().contains(front->bundleIdentifier))
        candidate = front;
    else
        candidate = m_applicationAtRecordingStart;
    if (!candidate || m_workspace.isTerminated(*candidate))
        co_return std::nullopt;

    m_workspace.activate(*candidate);
    for (int poll = 0; poll < activationPollLimit; ++poll) {
        co_await m_scheduler.sleep(activationPollInterval);
        const auto now = m_workspace.frontmostApplication();
        if (now && now->processIdentifier == candidate->processIdentifier) {
            co_await m_scheduler.sleep(activationSettleDelay);
            co_return candidate;
        }
    }
    co_return std::nullopt;
}

TextDeliveryResult TextInsertionService::dispatchPasteOrCopy(const QString& text,
                                                             const std::optional<RunningApplication>& target,
                                                             bool liveOnly) {
    if (target)
        m_meantFor = target;
    const bool eventsAvailable = m_poster.canCreatePasteEvents();
    const auto notFrontmost = [&] {
        const auto front = m_workspace.frontmostApplication();
        return !target || !front || front->processIdentifier != target->processIdentifier;
    };
    const auto gone = [&] { return !target || m_workspace.isTerminated(*target); };

    if (target && !notFrontmost() && !m_poster.isSecureEventInputEnabled() && m_poster.hasPostEventAccess() &&
        !gone() && eventsAvailable) {
        auto restore = std::make_shared<PendingRestore>(
            PendingRestore{ClipboardTransaction(text, m_pasteboard), {}, {}, text, *target, {}, liveOnly});
        // Worked out once, here, while the window and those embedded in it are there.
        restore->reader = m_pasteboard.pasteTargetFor(target->window);
        // A window that pastes PRIMARY gets the transcript there too (Emacs reads the clipboard).
        if (m_primarySelection &&
            pastesPrimarySelection(pasteKeystrokeForWindowClass(target->bundleIdentifier)))
            restore->primary.emplace(text, *m_primarySelection);
        if (!restore->transaction.stillOwnsTemporaryContents() ||
            (restore->primary && !restore->primary->stillOwnsTemporaryContents())) {
            // The transcript did not land where the keystroke reads: it would paste someone
            // else's contents.
            Log::warning(kLogCategory, QStringLiteral("transcript_not_on_clipboard=true"));
            restore->restorePrimary();
            if (!liveOnly) {
                writeCopiedText(text);
                return TextDeliveryResult::copiedFallback;
            }
            if (restore->transaction.stillOwnsTemporaryContents())
                restore->transaction.previous().restore(m_pasteboard);
            blockLive(LiveInsertionBlock::unknown);
            return TextDeliveryResult::copiedFallback;
        }
        if (!m_poster.postPaste(*target)) {
            // The focus moved away in the last moment: nothing was pasted.
            restore->restorePrimary();
            if (!liveOnly) {
                logCopiedInstead(LiveInsertionBlock::targetNotActive);
                writeCopiedText(text);
                return TextDeliveryResult::copiedFallback;
            }
            if (restore->transaction.stillOwnsTemporaryContents())
                restore->transaction.previous().restore(m_pasteboard);
            blockLive(LiveInsertionBlock::targetNotActive);
            return TextDeliveryResult::copiedFallback;
        }
        // Watched with restoring off too: a paste nobody read must still be told as a copy.
        restore->restoring = m_shouldRestorePreviousClipboard();
        m_latestPasteRead = false;
        if (restore->stillOwnsAny()) {
            m_restores.push_back(restore);
            m_pasteCleanup.schedule([this, restore] { return restoreAfterPaste(restore); });
        }
        if (!restore->transaction.stillOwnsTemporaryContents())
            return TextDeliveryResult::insertionSentClipboardChanged;
        return TextDeliveryResult::insertionSent;
    }

    LiveInsertionBlock reason = LiveInsertionBlock::eventsUnavailable;
    if (liveOnly && m_liveFocusChanged)
        reason = LiveInsertionBlock::appChanged;
    else if (gone())
        reason = LiveInsertionBlock::noTarget;
    else if (notFrontmost())
        reason = LiveInsertionBlock::targetNotActive;
    else if (m_poster.isSecureEventInputEnabled())
        reason = LiveInsertionBlock::secureInput;
    else if (!m_poster.hasPostEventAccess())
        reason = LiveInsertionBlock::noPermission;
    if (!liveOnly) {
        logCopiedInstead(reason);
        writeCopiedText(text);
        return TextDeliveryResult::copiedFallback;
    }
    blockLive(reason);
    return TextDeliveryResult::copiedFallback;
}

QCoro::Task<TextDeliveryResult>
TextInsertionService::restoreAfterPaste(std::shared_ptr<PendingRestore> restore) {
    std::weak_ptr<int> alive = m_lifetime;
    const auto start = m_scheduler.now();
    // The target gets its time before anything comes back. Restoring before it has read the
    // transcript would paste the user's old clipboard into it: wait for its request, bounded,
    // then restore either way. Without restoring, the watch ends at the read.
    const Duration hold = restore->restoring ? clipboardRestoreDelay : Duration::zero();
    for (;;) {
        const bool read = noticeRead(*restore);
        const Duration elapsed = m_scheduler.now() - start;
        if (restore->result ||
            (elapsed >= hold && (read || !restore->stillOwnsAny() || elapsed >= transcriptRequestTimeout)))
            break;
        co_await m_scheduler.sleep(elapsed < hold ? std::min(transcriptRequestPollInterval, hold - elapsed)
                                                  : transcriptRequestPollInterval);
        if (alive.expired())
            co_return TextDeliveryResult::insertionSentClipboardChanged;
    }
    if (!restore->result)
        restore->result = completeRestore(*restore, false);
    std::erase(m_restores, restore);
    co_return *restore->result;
}

// The first time the target's read is seen, whoever waits for it is told.
bool TextInsertionService::noticeRead(PendingRestore& restore) {
    if (restore.read || restore.result || !restore.transcriptWasRequested())
        return restore.read;
    restore.read = true;
    if (!m_restores.empty() && m_restores.back().get() == &restore)
        m_latestPasteRead = true;
    if (m_onTranscriptRead)
        m_onTranscriptRead();
    return true;
}

TextDeliveryResult TextInsertionService::completeRestore(PendingRestore& restore, bool quitting) {
    // Asked before the restore, which starts a new write nobody has read.
    const bool read = noticeRead(restore);
    if (restore.restoring)
        restore.restorePrimary();
    if (!restore.transaction.stillOwnsTemporaryContents())
        return TextDeliveryResult::insertionSentClipboardChanged;
    if (read && m_ignoredPasteIn == restore.target)
        m_ignoredPasteIn.reset();
    if (!restore.restoring && (read || quitting))
        return TextDeliveryResult::insertedAndTranscriptKept;
    if (read || quitting) {
        restore.transaction.previous().restore(m_pasteboard);
        return TextDeliveryResult::insertedAndClipboardRestored;
    }
    // The window took the keystroke for something else: nothing was pasted. The transcript stays
    // on the clipboard as a copy leaves it, for the user to paste (with restoring on, the selection
    // went back above), and the keystroke sent is not named to the user as the one that pastes there.
    Log::info(kLogCategory, QStringLiteral("event=paste_unread transcript_kept=true"));
    writePrivateText(restore.text, std::nullopt, m_pasteboard);
    m_ignoredPasteIn = restore.target;
    if (restore.live) {
        m_unpastedLiveText += restore.text;
        blockLive(LiveInsertionBlock::pasteUnread);
    }
    return TextDeliveryResult::copiedFallback;
}

void TextInsertionService::restorePendingClipboardNow() {
    for (const auto& restore : m_restores)
        if (!restore->result)
            restore->result = completeRestore(*restore, true);
}

} // namespace hlv
