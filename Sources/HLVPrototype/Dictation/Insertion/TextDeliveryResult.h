#pragma once

namespace hlv {

// How one delivery of text ended.
enum class TextDeliveryResult {
    insertionSent,                 // pasted; the clipboard restore reports later
    insertedAndClipboardRestored,  // pasted; the previous clipboard came back
    insertedAndTranscriptKept,     // pasted; the transcript stays on the clipboard
    insertionSentClipboardChanged, // pasted; someone else wrote to the clipboard meanwhile
    copiedFallback,                // not pasted; the text was left on the clipboard (live: nothing done)
};

} // namespace hlv
