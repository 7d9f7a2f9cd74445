#pragma once

namespace hlv {

// How one delivery of text ended.
enum class TextDeliveryResult {
    insertionSent,                 // pasted; the clean-up reports later, once the window read it or not
    insertedAndClipboardRestored,  // pasted; the previous clipboard came back
    insertedAndTranscriptKept,     // pasted and read; restoring is off, the transcript stays
    insertionSentClipboardChanged, // pasted; someone else wrote to the clipboard meanwhile
    copiedFallback,                // not pasted; the text was left on the clipboard (live: nothing done)
};

} // namespace hlv
