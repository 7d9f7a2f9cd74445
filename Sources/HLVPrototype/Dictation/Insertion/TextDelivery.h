#pragma once

#include "HLVPrototype/Dictation/Insertion/TextDeliveryResult.h"

#include <memory>

namespace hlv {

class Paste;

// What became of a text handed to insertion: the result, and the paste its keystroke sent (none
// when the text was copied instead), whose own outcome tells how it ended.
struct TextDelivery {
    TextDeliveryResult result;
    std::shared_ptr<Paste> paste;

    bool operator==(TextDeliveryResult other) const { return result == other; }
};

} // namespace hlv
