#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hlv::speech {

// One call of the prediction network and joint for one encoder frame.
struct JointDecision {
    int token = 0;         // argmax over the token logits
    int durationIndex = 0; // argmax over the duration logits
};

// The decoder+joint as the decoding loop sees it: the prediction state is held inside; a run
// leaves its new state pending until committed, so a blank can leave the state untouched.
class TransducerJoint {
public:
    virtual ~TransducerJoint() = default;
    virtual void resetState() = 0;
    virtual JointDecision run(int64_t frame, int target) = 0;
    virtual void commitState() = 0;
};

struct DecodedTokens {
    std::vector<int> tokens;
    std::vector<int64_t> frames; // encoder frame of each token (80 ms each)
};

// Greedy token-and-duration decoding: at most kMaxTokensPerFrame tokens on one frame; the
// duration chosen by the joint moves the frame on, and a blank with duration 0 still moves
// one frame. `frameCount` must already be min(encoded length, encoder frames).
class TdtGreedyDecoder {
public:
    static constexpr int kMaxTokensPerFrame = 10;

    TdtGreedyDecoder(int blankId, std::vector<int> durations);
    DecodedTokens decode(TransducerJoint& joint, int64_t frameCount) const;

private:
    int m_blank;
    std::vector<int> m_durations;
};

} // namespace hlv::speech
