#pragma once

#include "HLVPrototype/Dictation/Capture/PendingCapturedAudio.h"

#include <cstdint>
#include <optional>

namespace hlv {

// What happens to a segment whose recognition came back without text although somebody spoke
// in it (typically a word cut at its edge): it is carried and sent again joined to the next
// segment; a joined retry that stays empty gives the later segment one more chance alone;
// whatever stays without text is counted as an unrecognised part.
struct EmptyRecognitionRecovery {
    // One segment as the session schedules it.
    struct Chunk {
        PendingCapturedAudio audio;
        double voicedSeconds = 0;
        bool isRetry = false;
        std::optional<PendingCapturedAudio> successorAudio;
        double successorVoicedSeconds = 0;
        bool isSuccessorFallback = false;

        double duration() const { return durationSeconds(audio); }
        bool operator==(const Chunk&) const = default;
    };

    // Less voice than this is not worth a retry: the segment was most likely noise.
    static constexpr double minimumVoicedSecondsToCarry = 1.0;
    // Longer first attempts are not carried: joined, they would exceed what one request takes.
    static constexpr double maximumCarriedSeconds = 60.0;
    // A joined retry stays within this length.
    static constexpr double maximumJoinedSeconds = 120.0;

    bool enabled = false;
    bool allowStandaloneRetry = false;
    std::optional<Chunk> pending;
    std::optional<Chunk> successorFallback;
    std::int64_t unresolvedCount = 0;
    std::int64_t emptyCount = 0;
    std::int64_t carriedCount = 0;
    std::int64_t recoveredCount = 0;
    std::int64_t successorSalvagedCount = 0;

    // Records that the recognition of `chunk` returned no text.
    void empty(const Chunk& chunk);
    // The chunk to send now (the argument, or the pending chunk joined with it), or nothing
    // when the argument cannot be joined with the pending chunk and has to wait.
    std::optional<Chunk> combine(Chunk chunk);
    // Gives up the pending chunk: returned for a standalone retry, or counted unresolved.
    std::optional<Chunk> flush();

    bool operator==(const EmptyRecognitionRecovery&) const = default;
};

} // namespace hlv
