/*
 * Gives voiced audio that came back without text another chance by holding one chunk in pending
 * until the next segment arrives. empty() files the failure, combine() puts the held audio in
 * front of the next segment, and flush() gives the held chunk up when no join is possible. A
 * joined chunk also keeps its later half apart, from which empty() builds successorFallback for
 * the caller to send alone.
 */
#include "HLVPrototype/Dictation/EmptyRecognitionRecovery.h"

#include <utility>

namespace hlv {

void EmptyRecognitionRecovery::empty(const Chunk& chunk) {
    ++emptyCount;
    if (!enabled)
        return;
    if (chunk.isRetry) {
        // The joined retry has already counted one unresolved part, so an empty fallback with
        // little voice adds none: with 0.4 s the total stays 1, with 2 s it becomes 2.
        if (!(chunk.isSuccessorFallback && chunk.voicedSeconds < minimumVoicedSecondsToCarry))
            ++unresolvedCount;
        if (chunk.successorAudio) {
            Chunk fallback;
            fallback.audio = *chunk.successorAudio;
            fallback.voicedSeconds = chunk.successorVoicedSeconds;
            fallback.isRetry = true;
            fallback.isSuccessorFallback = true;
            successorFallback = std::move(fallback);
        }
        return;
    }
    if (chunk.voicedSeconds < minimumVoicedSecondsToCarry)
        return;
    if (chunk.audio.sampleRate > 0 && chunk.duration() > maximumCarriedSeconds) {
        ++unresolvedCount;
        return;
    }
    pending = chunk;
    ++carriedCount;
}

std::optional<EmptyRecognitionRecovery::Chunk> EmptyRecognitionRecovery::combine(Chunk chunk) {
    if (!pending)
        return chunk;
    if (pending->audio.sampleRate != chunk.audio.sampleRate)
        return std::nullopt;
    // A refusal leaves pending untouched, so the caller has to flush() before offering the chunk
    // again. 60 s and 60 s still join, 60 s and 61 s do not.
    if (pending->duration() + chunk.duration() > maximumJoinedSeconds)
        return std::nullopt;
    Chunk joined;
    joined.audio.sampleRate = pending->audio.sampleRate;
    joined.audio.monoSamples = std::move(pending->audio.monoSamples);
    joined.audio.monoSamples.reserve(joined.audio.monoSamples.size() + chunk.audio.monoSamples.size());
    joined.audio.monoSamples.insert(joined.audio.monoSamples.end(), chunk.audio.monoSamples.begin(),
                                    chunk.audio.monoSamples.end());
    joined.voicedSeconds = pending->voicedSeconds + chunk.voicedSeconds;
    joined.isRetry = true;
    joined.successorVoicedSeconds = chunk.voicedSeconds;
    joined.successorAudio = std::move(chunk.audio);
    joined.isSuccessorFallback = false;
    pending.reset();
    return joined;
}

std::optional<EmptyRecognitionRecovery::Chunk> EmptyRecognitionRecovery::flush() {
    if (!pending)
        return std::nullopt;
    if (allowStandaloneRetry) {
        pending->isRetry = true;
        return std::exchange(pending, std::nullopt);
    }
    pending.reset();
    ++unresolvedCount;
    return std::nullopt;
}

} // namespace hlv
