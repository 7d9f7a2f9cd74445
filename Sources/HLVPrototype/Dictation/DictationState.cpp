/*
 * Turns a dictation state into the line shown to the user: error and warning give back their own
 * text, copied builds its line from the stored window and keystroke, and the other kinds have
 * fixed wording.
 */
#include "HLVPrototype/Dictation/DictationState.h"

namespace hlv {

QString DictationState::title() const {
    switch (m_kind) {
    case Kind::error:
    case Kind::warning:
        return m_text;
    case Kind::ready:
        return QStringLiteral("Ready");
    case Kind::listening:
        return QStringLiteral("Listening\u2026 release shortcut");
    case Kind::listeningBehind:
        return QStringLiteral("Listening \u00B7 recognition is catching up\u2026");
    case Kind::transcribing:
        return QStringLiteral("Transcribing locally\u2026");
    case Kind::success:
        return QStringLiteral("Inserted");
    case Kind::insertedAndClipboardRestored:
        return QStringLiteral("Inserted \u00B7 clipboard restored");
    case Kind::insertedAndTranscriptKept:
        return QStringLiteral("Inserted \u00B7 transcript kept");
    case Kind::insertionSentClipboardChanged:
        return QStringLiteral("Insertion sent \u00B7 clipboard changed");
    case Kind::copied:
        return (m_window.isEmpty() ? QStringLiteral("Copied") : QStringLiteral("Copied for ") + m_window) +
               QStringLiteral(" \u2014 press ") + pasteKeystrokeName(m_keystroke);
    }
    // Each Kind returns above. With no default label, a compiler can warn when a newly added Kind
    // has no title here.
    return {};
}

} // namespace hlv
