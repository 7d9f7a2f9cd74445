/*
 * Greedy transducer decoding over encoder frames: each step asks the joint for a token and a
 * duration, records the token unless it is blank, and moves ahead by the duration.
 */
#include "TdtGreedyDecoder.h"

namespace hlv::speech {

TdtGreedyDecoder::TdtGreedyDecoder(int blankId, std::vector<int> durations)
    : m_blank(blankId), m_durations(std::move(durations)) {}

DecodedTokens TdtGreedyDecoder::decode(TransducerJoint& joint, int64_t frameCount) const {
    DecodedTokens out;
    joint.resetState();
    int64_t t = 0;
    int emittedOnFrame = 0;
    int last = m_blank; // the prediction network starts from the blank
    while (t < frameCount) {
        const JointDecision decision = joint.run(t, last);
        const bool blank = decision.token == m_blank;
        if (!blank) {
            // State and `last` advance together and only for a real token; a blank leaves the
            // prediction side as it was.
            joint.commitState();
            out.tokens.push_back(decision.token);
            out.frames.push_back(t);
            last = decision.token;
            ++emittedOnFrame;
        }
        const int step = decision.durationIndex >= 0 && size_t(decision.durationIndex) < m_durations.size()
                             ? m_durations[size_t(decision.durationIndex)]
                             : 1;
        if (step > 0) {
            t += step;
            emittedOnFrame = 0;
        } else if (blank || emittedOnFrame >= kMaxTokensPerFrame) {
            // A blank with duration 0 would repeat the same step endlessly, and the token limit
            // bounds runs of zero durations.
            t += 1;
            emittedOnFrame = 0;
        }
    }
    return out;
}

} // namespace hlv::speech
