#pragma once

#include "HLVPlatform/Concurrency/CancellationError.h"
#include "HLVPrototype/Core/HLVError.h"
#include "HLVPrototype/Refinement/RefinementProvider.h"

#include <coroutine>
#include <deque>
#include <functional>
#include <variant>

namespace hlv::test {

// Holds suspended coroutines until the test lets them go, one at a time.
class Gate {
public:
    auto wait() {
        struct Awaiter {
            Gate& gate;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) { gate.m_waiting.push_back(h); }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }
    std::size_t waiting() const { return m_waiting.size(); }
    void releaseOne() {
        auto h = m_waiting.front();
        m_waiting.pop_front();
        h.resume();
    }

private:
    std::deque<std::coroutine_handle<>> m_waiting;
};

// A refinement provider that answers from a script, one entry per call, and records what it was given.
class FakeRefinementProvider final : public RefinementProvider {
public:
    struct Cancel {};
    using Reply = std::variant<QString, HLVError, Cancel>;
    // By default every text is upper-cased, so a refined piece is easy to tell apart.
    using Script = std::function<Reply(const QString& text, int call)>;

    explicit FakeRefinementProvider(QString id = QStringLiteral("fake"), Script script = {})
        : m_id(std::move(id)), m_script(std::move(script)) {}

    QString providerID() const override { return m_id; }

    QCoro::Task<QString> refine(QString text, std::stop_token stop = {}) override {
        const int call = static_cast<int>(calls.size());
        calls.push_back(text);
        ++inFlight;
        maxInFlight = std::max(maxInFlight, inFlight);
        if (gate)
            co_await gate->wait();
        if (onCall)
            onCall(call, stop);
        --inFlight;
        const Reply reply = m_script ? m_script(text, call) : Reply(text.toUpper());
        if (const auto* error = std::get_if<HLVError>(&reply))
            throw *error;
        if (std::holds_alternative<Cancel>(reply))
            throw CancellationError();
        co_return std::get<QString>(reply);
    }

    QStringList calls;
    int inFlight = 0;
    int maxInFlight = 0;
    Gate* gate = nullptr;
    // Runs inside each call, after the gate (e.g. to cancel the caller's task).
    std::function<void(int call, std::stop_token)> onCall;

private:
    QString m_id;
    Script m_script;
};

} // namespace hlv::test
