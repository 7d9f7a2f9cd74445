#pragma once

// The client's own records of its helpers and of what it asked them; only AudioHelperClient.cpp
// includes this.
#include "HLVPlatform/Audio/AudioHelperClient.h"
#include "HLVPlatform/Audio/AudioHelperProcess.h"
#include "HLVPlatform/Audio/AudioHelperProtocol.h"

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace hlv {

struct AudioHelperClient::Request {
    std::optional<AudioHelperProtocol::Answer> answer; // none when it did not answer
    bool done = false;
    bool timedOut = false;
    bool abandoned = false; // answered empty because we are going: nothing may follow
    std::coroutine_handle<> waiting;
    TimerHandle limit;

    // Answered empty because the client goes, and resumed at once: nothing else will resume it.
    void abandon() {
        done = true;
        abandoned = true;
        answer.reset();
        if (const auto waiter = std::exchange(waiting, {}))
            waiter.resume();
    }
};

struct AudioHelperClient::Helper {
    std::unique_ptr<AudioHelperProcess> process;
    std::thread reader;                 // reads its output
    std::atomic<bool> recording{false}; // buffers go to the tap
    std::atomic<bool> capturing{false}; // the device is open and audio flows (reader's view)
    std::atomic<bool> finished{false};  // the reader has returned
    std::atomic<bool> lost{false};      // it ended while recording without saying why
    // Main thread only.
    std::map<std::uint64_t, std::shared_ptr<Request>> requests;
    bool answered = false;       // it answered a request: it got as far as the sound server
    bool serverReplaced = false; // the server it held went or was replaced: it ends
    bool hung = false;           // it missed a time limit: stuck in the sound layer, or stalled
};

// Audio that arrives between the device opening and start() is kept for the recording, so the
// speech at the press is not lost while the app gets ready. Reader thread only.
class AudioHelperClient::LeadIn {
public:
    static constexpr double longestSeconds = 3;

    void restart(int rate, int channels) {
        m_samples.clear();
        m_limit = static_cast<std::size_t>(longestSeconds * rate) * static_cast<std::size_t>(channels);
    }
    void keep(const std::vector<float>& samples) {
        if (m_samples.size() + samples.size() <= m_limit)
            m_samples.insert(m_samples.end(), samples.begin(), samples.end());
    }
    void clear() { m_samples.clear(); }
    // What was kept, once; empty after.
    std::vector<float> take() { return std::exchange(m_samples, {}); }

private:
    std::vector<float> m_samples;
    std::size_t m_limit = 0;
};

// Suspends a caller until its request is complete. A frame destroyed while waiting is never
// resumed.
struct AudioHelperClient::RequestAwaiter {
    std::shared_ptr<Request> request;
    bool await_ready() const noexcept { return request->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { request->waiting = handle; }
    std::optional<AudioHelperProtocol::Answer> await_resume() {
        request->waiting = {};
        return request->answer;
    }
    ~RequestAwaiter() {
        if (request)
            request->waiting = {};
    }
};

} // namespace hlv
