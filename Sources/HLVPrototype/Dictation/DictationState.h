#pragma once

#include "HLVPlatform/Events/PasteKeystroke.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace hlv {

// What dictation is doing, with the exact text the menu and the recording pill show.
class DictationState {
public:
    enum class Kind {
        error,
        warning,
        ready,
        listening,
        listeningBehind,
        transcribing,
        success,
        insertedAndClipboardRestored,
        insertedAndTranscriptKept,
        insertionSentClipboardChanged,
        copied,
    };

    DictationState() = default; // ready
    static DictationState error(QString text) { return DictationState(Kind::error, std::move(text)); }
    static DictationState warning(QString text) { return DictationState(Kind::warning, std::move(text)); }
    static DictationState ready() { return DictationState(Kind::ready); }
    static DictationState listening() { return DictationState(Kind::listening); }
    static DictationState listeningBehind() { return DictationState(Kind::listeningBehind); }
    static DictationState transcribing() { return DictationState(Kind::transcribing); }
    static DictationState success() { return DictationState(Kind::success); }
    static DictationState insertedAndClipboardRestored() {
        return DictationState(Kind::insertedAndClipboardRestored);
    }
    static DictationState insertedAndTranscriptKept() {
        return DictationState(Kind::insertedAndTranscriptKept);
    }
    static DictationState insertionSentClipboardChanged() {
        return DictationState(Kind::insertionSentClipboardChanged);
    }
    // The text is on the clipboard; the title names the keystroke that pastes it in the window
    // it was meant for, or, with none, sends the user to that window's own paste key. With
    // `window` it names that window too (one not in front, where the keystroke would paste it).
    static DictationState copied(std::optional<PasteKeystroke> keystroke = PasteKeystroke::controlV,
                                 QString window = {}) {
        DictationState state(Kind::copied);
        state.m_keystroke = keystroke;
        state.m_window = std::move(window);
        return state;
    }

    Kind kind() const { return m_kind; }
    // Listening, keeping up or behind.
    bool isRecording() const { return m_kind == Kind::listening || m_kind == Kind::listeningBehind; }
    // A recording or its recognition runs.
    bool isBusy() const { return isRecording() || m_kind == Kind::transcribing; }
    // The payload of error and warning; empty for the other cases.
    const QString& text() const { return m_text; }
    QString title() const;

    bool operator==(const DictationState& other) const = default;

private:
    explicit DictationState(Kind kind, QString text = {}) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind = Kind::ready;
    QString m_text;
    std::optional<PasteKeystroke> m_keystroke = PasteKeystroke::controlV;
    QString m_window;
};

// Numbers recordings so that late asynchronous results can be told apart and dropped.
struct DictationOperationTracker {
    std::uint64_t current = 0;

    // A recording starts: the next number (wrapping past the largest value to 0).
    std::uint64_t begin() { return ++current; }
    // After every await: false once a newer recording has started.
    bool isCurrent(std::uint64_t operation) const { return operation == current; }
};

// Whether one operation's work may still act after an await: the owner of the tracker still exists
// (work resumed after its end touches nothing of it) and no newer operation has begun.
class DictationOperationGuard {
public:
    DictationOperationGuard(std::weak_ptr<const DictationOperationTracker> tracker, std::uint64_t operation)
        : m_tracker(std::move(tracker)), m_operation(operation) {}

    std::uint64_t operation() const { return m_operation; }
    bool ownerAlive() const { return !m_tracker.expired(); }
    bool isCurrent() const {
        const auto tracker = m_tracker.lock();
        return tracker && tracker->isCurrent(m_operation);
    }

private:
    std::weak_ptr<const DictationOperationTracker> m_tracker;
    std::uint64_t m_operation;
};

} // namespace hlv
