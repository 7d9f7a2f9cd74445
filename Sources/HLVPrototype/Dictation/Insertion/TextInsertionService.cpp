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
                                           Pasteboard* primarySelection, WindowPing* windowPing)
    : m_pasteboard(pasteboard), m_primarySelection(primarySelection), m_workspace(workspace),
      m_poster(poster), m_scheduler(scheduler),
      m_shouldRestorePreviousClipboard(std::move(shouldRestorePreviousClipboard)), m_windowPing(windowPing) {}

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
    m_keptLiveText.clear();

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
    return pasteKeystrokeFor(*m_meantFor);
}

void TextInsertionService::writeCopiedText(const QString& text) {
    writePrivateText(text, std::nullopt, m_pasteboard);
    // The window's own key; after a keystroke it let go, which key pastes there is not known, and
    // the selection holds the text too.
    const std::optional<PasteKeystroke> keystroke = copiedTextKeystroke();
    if (m_primarySelection && (!keystroke || pastesPrimarySelection(*keystroke)))
        writePrivateText(text, std::nullopt, *m_primarySelection);
}

void TextInsertionService::blockLive(LiveInsertionBlock reason) {
    if (!m_liveBlockReason)
        m_liveBlockReason = reason;
}

QCoro::Task<TextDelivery> TextInsertionService::insertLiveSegment(QString text) {
    const TextDelivery notSent{TextDeliveryResult::copiedFallback, nullptr};
    if (m_liveBlockReason)
        co_return notSent;
    std::optional<LiveInsertionBlock> blocked;
    const auto target = m_applicationAtRecordingStart;
    const auto front = m_workspace.frontmostApplication();
    if (m_liveFocusChanged)
        blocked = LiveInsertionBlock::appChanged;
    else if (!target || m_workspace.isTerminated(*target))
        blocked = LiveInsertionBlock::noTarget;
    else if (!front || front->processIdentifier != target->processIdentifier)
        blocked = LiveInsertionBlock::targetNotActive;
    else if (m_poster.isSecureEventInputEnabled())
        blocked = LiveInsertionBlock::secureInput;
    else if (!m_poster.hasPostEventAccess())
        blocked = LiveInsertionBlock::noPermission;
    if (blocked) {
        blockLive(*blocked);
        co_return notSent;
    }

    TextDelivery delivery = co_await insertLivePiece(std::move(text));
    m_lastLiveDeliveryResult = delivery.result;
    const bool dispatched = delivery.result != TextDeliveryResult::copiedFallback;
    Log::info(kLogCategory, QStringLiteral("paste_dispatched=%1").arg(dispatched ? "true" : "false"));
    co_return delivery;
}

QCoro::Task<TextDelivery> TextInsertionService::insertLivePiece(QString text) {
    const std::optional<RunningApplication> target = m_applicationAtRecordingStart;
    // An earlier paste's restore must be over before the clipboard is written again.
    co_await m_pasteCleanup.allFinished();

    // The window did not read the piece before this one: nothing more goes in by paste.
    if (m_liveBlockReason)
        co_return TextDelivery{TextDeliveryResult::copiedFallback, nullptr};
    if (m_liveFocusChanged || !sameApplication(target, m_applicationAtRecordingStart)) {
        blockLive(LiveInsertionBlock::appChanged);
        co_return TextDelivery{TextDeliveryResult::copiedFallback, nullptr};
    }
    co_return dispatchPasteOrCopy(text, target, true);
}

QCoro::Task<TextDelivery> TextInsertionService::insertFinalText(QString text,
                                                                std::optional<RunningApplication> target,
                                                                std::function<bool()> stillWanted) {
    ++m_finalTextsWaiting;
    // A quit that begins meanwhile gives back what is the user's to keep: nothing covers it again.
    const auto quitsBefore = m_quitsBegun;
    co_await m_pasteCleanup.allFinished();
    --m_finalTextsWaiting;
    if (m_quitsBegun != quitsBefore || (stillWanted && !stillWanted()))
        co_return TextDelivery{TextDeliveryResult::copiedFallback, nullptr};
    const std::optional<RunningApplication> meantFor = target;
    target = co_await restoreEditingApplicationIfNeeded(std::move(target));
    co_await m_pasteCleanup.allFinished();
    if (m_quitsBegun != quitsBefore)
        co_return TextDelivery{TextDeliveryResult::copiedFallback, nullptr};
    if (!target)
        m_meantFor = meantFor ? meantFor : m_applicationAtRecordingStart;
    co_return dispatchPasteOrCopy(text, target, false);
}

std::optional<RunningApplication> TextInsertionService::editingApplication() {
    const auto front = m_workspace.frontmostApplication();
    return front && isUsersWindow(*front) ? front : m_applicationAtRecordingStart;
}

bool TextInsertionService::isUsersWindow(const RunningApplication& application) const {
    return application.processIdentifier != m_workspace.ownProcessIdentifier() &&
           !InsertionFocusPolicy::transientMenuBarApplications().contains(application.bundleIdentifier);
}

QCoro::Task<std::optional<RunningApplication>>
TextInsertionService::restoreEditingApplicationIfNeeded(std::optional<RunningApplication> candidate) {
    if (!candidate || m_workspace.isTerminated(*candidate))
        co_return std::nullopt;
    // The user turned to another window since: it is not taken from them, and the paste finds its
    // window not in front.
    if (const auto front = m_workspace.frontmostApplication();
        front && isUsersWindow(*front) && !sameWindow(*front, *candidate))
        co_return candidate;

    m_workspace.activate(*candidate);
    for (int poll = 0; poll < activationPollLimit; ++poll) {
        co_await m_scheduler.sleep(activationPollInterval);
        const auto now = m_workspace.frontmostApplication();
        if (now && sameWindow(*now, *candidate)) {
            co_await m_scheduler.sleep(activationSettleDelay);
            co_return candidate;
        }
    }
    co_return std::nullopt;
}

TextDelivery TextInsertionService::dispatchPasteOrCopy(const QString& text,
                                                       const std::optional<RunningApplication>& target,
                                                       bool liveOnly) {
    const TextDelivery copied{TextDeliveryResult::copiedFallback, nullptr};
    if (target)
        m_meantFor = target;
    const bool eventsAvailable = m_poster.canCreatePasteEvents();
    // The final text goes into its own window only; live pieces keep to the program.
    const auto notFrontmost = [&] {
        const auto front = m_workspace.frontmostApplication();
        return !target || !front || front->processIdentifier != target->processIdentifier ||
               (!liveOnly && !sameWindow(*front, *target));
    };
    const auto gone = [&] { return !target || m_workspace.isTerminated(*target); };

    if (target && !notFrontmost() && !m_poster.isSecureEventInputEnabled() && m_poster.hasPostEventAccess() &&
        !gone() && eventsAvailable) {
        // Asked before the write below moves the clipboard on.
        std::shared_ptr<Paste> covered = m_copyLeft.lock();
        if (covered && !covered->copyWaitsOnClipboard())
            covered.reset();
        ClipboardTransaction transaction(text, m_pasteboard);
        // Worked out once, here, while the window and those embedded in it are there.
        PasteTarget reader = m_pasteboard.pasteTargetFor(target->window);
        // A window that pastes PRIMARY gets the transcript there too (Emacs reads the clipboard).
        std::optional<ClipboardTransaction> primary;
        if (m_primarySelection && pastesPrimarySelection(pasteKeystrokeFor(*target)))
            primary.emplace(text, *m_primarySelection);
        auto paste = std::make_shared<Paste>(std::move(transaction), std::move(primary), text, *target,
                                             liveOnly, std::move(reader));
        if (!paste->landed()) {
            // The transcript did not land where the keystroke reads: it would paste someone
            // else's contents.
            Log::warning(kLogCategory, QStringLiteral("transcript_not_on_clipboard=true"));
            paste->restorePrimary();
            if (!liveOnly) {
                writeCopiedText(text);
                return copied;
            }
            if (paste->transaction().stillOwnsTemporaryContents())
                paste->transaction().previous().restore(m_pasteboard);
            blockLive(LiveInsertionBlock::unknown);
            return copied;
        }
        if (!m_poster.postPaste(*target)) {
            // The focus moved away in the last moment: nothing was pasted.
            paste->restorePrimary();
            if (!liveOnly) {
                logCopiedInstead(LiveInsertionBlock::targetNotActive);
                writeCopiedText(text);
                return copied;
            }
            if (paste->transaction().stillOwnsTemporaryContents())
                paste->transaction().previous().restore(m_pasteboard);
            blockLive(LiveInsertionBlock::targetNotActive);
            return copied;
        }
        // Watched with restoring off too: a paste nobody read must still be told as a copy.
        // An earlier dictation the user was told to paste is given back like the user's own.
        paste->sent(m_scheduler.now(), m_shouldRestorePreviousClipboard() || covered, covered);
        const bool clipboardChanged = !paste->transaction().stillOwnsTemporaryContents();
        if (paste->stillOwnsAny()) {
            m_watched.push_back(paste);
            m_pasteCleanup.schedule([this, paste] { return watch(paste); });
        } else {
            // Another writer took the clipboard before the window could read the transcript there.
            paste->conclude(complete(*paste, false));
        }
        return {clipboardChanged ? TextDeliveryResult::insertionSentClipboardChanged
                                 : TextDeliveryResult::insertionSent,
                paste};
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
        return copied;
    }
    blockLive(reason);
    return copied;
}

QCoro::Task<TextDeliveryResult> TextInsertionService::watch(std::shared_ptr<Paste> paste) {
    std::weak_ptr<int> alive = m_lifetime;
    const auto start = m_scheduler.now();
    // The target gets its time before anything comes back. Restoring before it has read the
    // transcript would paste the user's old clipboard into it: wait for its request, bounded,
    // then restore either way; after its request, the restore delay again, as a window may still
    // be reading. Without restoring, the watch ends at the read, unless earlier live pieces are to
    // join it on the clipboard, which waits as long as a restore would.
    const bool joinsKeptPieces = paste->live && !paste->restoring() && !m_keptLiveText.isEmpty();
    const Duration hold = paste->restoring() || joinsKeptPieces ? clipboardRestoreDelay : Duration::zero();
    paste->holdUntil(start + hold);
    // When the window was asked whether it is busy, once it had not read in time.
    std::optional<Scheduler::TimePoint> pinged;
    for (;;) {
        const bool readBefore = paste->wasRead();
        const bool read = paste->noticeRead();
        const auto now = m_scheduler.now();
        if (read && !readBefore && paste->restoring() && paste->stillOwnsAny())
            paste->holdUntil(now + clipboardRestoreDelay);
        const Duration elapsed = now - start;
        const bool held = now < paste->heldUntil();
        const bool unreadInTime =
            !held && !read && paste->stillOwnsAny() && elapsed >= transcriptRequestTimeout;
        if (unreadInTime && !pinged && m_windowPing && m_windowPing->ask(paste->target))
            pinged = now;
        const bool pingOver =
            !pinged || m_windowPing->answered(paste->target) || now - *pinged >= pingAnswerLimit;
        if (paste->outcome() ||
            (!held && (read || !paste->stillOwnsAny() || (elapsed >= transcriptRequestTimeout && pingOver))))
            break;
        co_await m_scheduler.sleep(held ? std::min(transcriptRequestPollInterval, paste->heldUntil() - now)
                                        : transcriptRequestPollInterval);
        if (alive.expired()) {
            // The service is gone: whoever waits for the outcome is let go.
            paste->conclude(TextDeliveryResult::insertionSentClipboardChanged);
            co_return TextDeliveryResult::insertionSentClipboardChanged;
        }
    }
    std::erase(m_watched, paste);
    if (pinged && !paste->outcome() && !paste->noticeRead() && !m_windowPing->answered(paste->target)) {
        Log::info(kLogCategory, QStringLiteral("event=paste_unread window_busy=true"));
        paste->windowWasBusy();
    }
    if (!paste->outcome())
        paste->conclude(complete(*paste, false));
    watchCopyForLateRead(paste);
    co_return *paste->outcome();
}

void TextInsertionService::watchCopyForLateRead(const std::shared_ptr<Paste>& paste) {
    if (!paste->copyWaitsOnClipboard() || !paste->withinLateReadLimit(m_scheduler.now()))
        return;
    auto late = watchForLateRead(paste, m_pasteboard.changeCount());
    (void)late;
}

// A window that was busy when the keystroke came may still read the copy left for the user: the
// paste went in after all, and the user's clipboard comes back as after any read paste, the restore
// delay after the read. Runs by itself, so the next paste never waits for it until the read; that
// paste's own write ends it, and a newer paste that gives the copy back starts another.
QCoro::Task<void> TextInsertionService::watchForLateRead(std::shared_ptr<Paste> paste, qint64 copy) {
    std::weak_ptr<int> alive = m_lifetime;
    for (;;) {
        if (!paste->copyWaitsOnClipboard() || m_pasteboard.changeCount() != copy ||
            !paste->withinLateReadLimit(m_scheduler.now()))
            co_return;
        if (paste->targetReadTheText())
            break;
        co_await m_scheduler.sleep(transcriptRequestPollInterval);
        if (alive.expired())
            co_return;
    }
    lateReadSeen(*paste);
    if (!paste->restoring()) {
        concludeLateRead(*paste);
        co_return;
    }
    // Held as a read paste is: the next write waits for the clipboard to come back.
    paste->holdUntil(m_scheduler.now() + clipboardRestoreDelay);
    m_lateReads.push_back(paste);
    m_pasteCleanup.schedule([this, paste] { return concludeLateReadWhenHeld(paste); });
}

void TextInsertionService::lateReadSeen(Paste& paste) {
    Log::info(kLogCategory, QStringLiteral("event=paste_read_late"));
    if (m_ignoredPasteIn == paste.target)
        m_ignoredPasteIn.reset();
    // A live piece read late went in: what is left to paste no longer holds it.
    if (paste.live && m_unpastedLiveText.endsWith(paste.text))
        m_unpastedLiveText.chop(paste.text.size());
}

QCoro::Task<TextDeliveryResult> TextInsertionService::concludeLateReadWhenHeld(std::shared_ptr<Paste> paste) {
    std::weak_ptr<int> alive = m_lifetime;
    while (!paste->wasRead() && m_scheduler.now() < paste->heldUntil()) {
        co_await m_scheduler.sleep(paste->heldUntil() - m_scheduler.now());
        if (alive.expired())
            co_return paste->outcome().value_or(TextDeliveryResult::copiedFallback);
    }
    std::erase(m_lateReads, paste);
    if (!paste->wasRead())
        concludeLateRead(*paste);
    co_return *paste->outcome();
}

void TextInsertionService::concludeLateRead(Paste& paste) {
    if (paste.restoring()) {
        giveBackUsersContents(paste);
        paste.conclude(TextDeliveryResult::insertedAndClipboardRestored);
    } else {
        paste.conclude(TextDeliveryResult::insertedAndTranscriptKept);
    }
    paste.markRead();
}

void TextInsertionService::giveBackUsersContents(const Paste& paste) {
    paste.restoreUsersContents();
    const qint64 write = m_pasteboard.changeCount();
    if (m_pasteboard.ownWriteChangeCount() == write)
        m_usersContentsBack.emplace(m_scheduler.now(), write);
}

TextDeliveryResult TextInsertionService::complete(Paste& paste, bool quitting) {
    // Asked before the restore, which starts a new write nobody has read.
    const bool read = paste.noticeRead();
    if (!paste.transaction().stillOwnsTemporaryContents()) {
        // Another program took the clipboard: its contents are not ours to change. A live piece
        // the window had not read by then did not go in.
        if (paste.restoring())
            paste.restorePrimary();
        if (!read && !quitting && paste.live) {
            m_unpastedLiveText += paste.text;
            blockLive(LiveInsertionBlock::pasteUnread);
        }
        return TextDeliveryResult::insertionSentClipboardChanged;
    }
    if (read && m_ignoredPasteIn == paste.target)
        m_ignoredPasteIn.reset();
    if (read && !paste.restoring()) {
        if (paste.live)
            keepWholeLiveDictation(paste);
        return TextDeliveryResult::insertedAndTranscriptKept;
    }
    if (read) {
        giveBackUsersContents(paste);
        if (const std::shared_ptr<Paste> covered = paste.coveredCopy(); covered && !covered->wasRead()) {
            // The earlier copy is back: its window may still read it.
            covered->copyGivenBack(m_pasteboard.changeCount());
            watchCopyForLateRead(covered);
        }
        return TextDeliveryResult::insertedAndClipboardRestored;
    }
    // The window took the keystroke for something else, or is still busy (a quit too leaves it so,
    // for a window that reads yet): nothing was pasted. The transcript stays where the keystroke
    // reads it, for the user to paste, and the keystroke sent is not named to the user as the one
    // that pastes there. Which key does is not known, so the selection holds it too, where
    // Shift+Insert reads; not at a quit, whose end would take the user's selection with it.
    Log::info(kLogCategory, QStringLiteral("event=paste_unread transcript_kept=true"));
    if (m_primarySelection && !quitting && !paste.onPrimary())
        paste.alsoOnPrimary(ClipboardTransaction(paste.text, *m_primarySelection));
    paste.leaveAsCopy();
    m_copyLeft = paste.weak_from_this();
    m_ignoredPasteIn = paste.target;
    if (paste.live) {
        m_unpastedLiveText += paste.text;
        blockLive(LiveInsertionBlock::pasteUnread);
    }
    return TextDeliveryResult::copiedFallback;
}

// With restoring off the clipboard keeps the dictation: every live piece read so far, in order,
// not only the latest.
void TextInsertionService::keepWholeLiveDictation(const Paste& paste) {
    m_keptLiveText += paste.text;
    if (m_keptLiveText != paste.text)
        ClipboardSnapshot::privateTranscript(m_keptLiveText, paste.transaction().ownership().marker)
            .restore(m_pasteboard);
}

std::shared_ptr<Paste> TextInsertionService::pasteOnClipboard() const {
    for (auto watched = m_watched.rbegin(); watched != m_watched.rend(); ++watched)
        if ((*watched)->transaction().stillOwnsTemporaryContents())
            return *watched;
    const std::shared_ptr<Paste> copy = m_copyLeft.lock();
    return copy && copy->copyWaitsOnClipboard() ? copy : nullptr;
}

std::shared_ptr<Paste> TextInsertionService::leaveLiveRemainder(const QString& text) {
    if (!m_meantFor) {
        writeCopiedText(text);
        return nullptr;
    }
    // Written over a text of ours still there, the user's contents are what that text covers.
    const std::shared_ptr<Paste> covered = pasteOnClipboard();
    const auto write = [&](Pasteboard& pasteboard, std::optional<ClipboardSnapshot> users) {
        return users ? ClipboardTransaction(text, pasteboard, std::move(*users))
                     : ClipboardTransaction(text, pasteboard);
    };
    ClipboardTransaction clipboard =
        write(m_pasteboard, covered ? covered->usersClipboard() : std::optional<ClipboardSnapshot>());
    // Where the window's own key reads it: the selection too for Shift+Insert, or when which key
    // pastes there is not known.
    std::optional<ClipboardTransaction> primary;
    const std::optional<PasteKeystroke> keystroke = copiedTextKeystroke();
    if (m_primarySelection && (!keystroke || pastesPrimarySelection(*keystroke)))
        primary.emplace(write(*m_primarySelection,
                              covered ? covered->usersSelection() : std::optional<ClipboardSnapshot>()));
    auto paste = std::make_shared<Paste>(std::move(clipboard), std::move(primary), text, *m_meantFor, false,
                                         m_pasteboard.pasteTargetFor(m_meantFor->window));
    paste->sent(m_scheduler.now(), m_shouldRestorePreviousClipboard(), {});
    // A busy window's held keystroke reads this copy, as it would have read the one it covers.
    if (covered && covered->windowBusy() && covered->target == *m_meantFor)
        paste->windowWasBusy();
    paste->leaveAsCopy();
    paste->conclude(TextDeliveryResult::copiedFallback);
    m_copyLeft = paste;
    watchCopyForLateRead(paste);
    return paste;
}

void TextInsertionService::restorePendingClipboardNow() {
    ++m_quitsBegun;
    const auto now = m_scheduler.now();
    const std::shared_ptr<Paste> copyLeft = m_copyLeft.lock();
    const bool copyWaits = copyLeft && copyLeft->copyWaitsOnClipboard() && copyLeft->withinLateReadLimit(now);
    if (!m_watched.empty() || !m_lateReads.empty() || copyWaits) {
        // A paste still within its restore delay is finished first: its window's requests are
        // answered until the delay ends, as without the quit (a window asking a moment after the
        // quit began still gets the text, and its read counts); then while windows go on asking (one
        // reading its copy left at this moment asks for the types, then the data). Answered for both
        // selections at once.
        Duration serve = Duration::zero();
        for (const auto* pastes : {&m_watched, &m_lateReads})
            for (const auto& paste : *pastes)
                serve = std::max(serve, paste->heldUntil() - now);
        answerUntilReadersFinish(std::min(serve, clipboardRestoreDelay));
    }
    const auto watched = m_watched;
    for (const auto& paste : watched)
        if (!paste->outcome())
            paste->conclude(complete(*paste, true));
    const auto lateReads = std::exchange(m_lateReads, {});
    for (const auto& paste : lateReads)
        if (!paste->wasRead())
            concludeLateRead(*paste);
    if (copyWaits && copyLeft->copyWaitsOnClipboard() && copyLeft->targetReadTheText()) {
        lateReadSeen(*copyLeft);
        concludeLateRead(*copyLeft);
    }
    // The quit's end empties the clipboard: a manager that polls puts back what it finished reading
    // last, which must be the user's contents given back, not the dictation. Another program's read
    // meanwhile says nothing of the manager's.
    if (m_usersContentsBack && m_pasteboard.changeCount() == m_usersContentsBack->second &&
        m_pasteboard.ownWriteChangeCount() == m_usersContentsBack->second) {
        const Duration left = m_usersContentsBack->first + pollingManagerSight - m_scheduler.now();
        if (left > Duration::zero())
            answerUntilReadersFinish(left);
    }
}

void TextInsertionService::answerUntilReadersFinish(Duration atLeast) {
    const auto least = std::chrono::ceil<std::chrono::milliseconds>(std::max(atLeast, Duration::zero()));
    m_pasteboard.answerRequestsUntilQuiet(
        least, least + std::chrono::ceil<std::chrono::milliseconds>(readersFinishLimit));
}

} // namespace hlv
