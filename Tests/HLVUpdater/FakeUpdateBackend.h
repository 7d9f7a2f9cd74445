#pragma once

#include "HLVPlatform/Defaults/UserDefaults.h"
#include "HLVPlatform/Scheduling/VirtualScheduler.h"
#include "HLVUpdatePolicy/UpdateAdmissionGate.h"
#include "HLVUpdatePolicy/UpdateCheckCoordinator.h"
#include "HLVUpdatePolicy/UpdateChecking.h"
#include "HLVUpdatePolicy/UpdatePreferences.h"

#include <coroutine>
#include <functional>
#include <optional>
#include <utility>

namespace hlv::test {

// A reply the test hands over when it chooses; the awaiting coroutine resumes inside reply().
template <class T> class ManualReply {
public:
    struct Awaiter {
        ManualReply* reply;
        bool await_ready() const { return reply->m_value.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) { reply->m_waiter = handle; }
        T await_resume() { return *std::exchange(reply->m_value, std::nullopt); }
    };
    Awaiter operator co_await() { return Awaiter{this}; }

    bool isWaiting() const { return static_cast<bool>(m_waiter); }
    void reply(T value) {
        m_value = std::move(value);
        if (auto waiter = std::exchange(m_waiter, {}))
            waiter.resume();
    }

private:
    std::optional<T> m_value;
    std::coroutine_handle<> m_waiter;
};

// A backend that only checks.
class FakeCheckingBackend : public UpdateChecking {
public:
    QCoro::Task<UpdateCheckOutcome> check() override {
        ++checkCalls;
        if (immediate)
            co_return *immediate;
        co_return co_await pendingCheck;
    }

    // Like the real backend: a waiting check fails with `cancelled` at once.
    void cancel() override {
        ++cancelCalls;
        if (pendingCheck.isWaiting())
            pendingCheck.reply(UpdateBackendFailure::cancelled);
    }

    QString failureReason() const override { return reason; }

    std::optional<UpdateCheckOutcome> immediate; // when set, check() answers at once
    QString reason;                              // of a failed check
    ManualReply<UpdateCheckOutcome> pendingCheck;
    int checkCalls = 0;
    int cancelCalls = 0;
};

// A backend that checks and installs.
class FakeUpdateBackend : public FakeCheckingBackend, public UpdateInstalling {
public:
    QCoro::Task<std::optional<UpdateBackendFailure>>
    startInteractiveUpdate(std::function<void()> onFinish) override {
        ++startCalls;
        if (startFailure)
            co_return startFailure;
        this->onFinish = std::move(onFinish);
        if (!holdStart)
            co_return std::nullopt;
        co_return co_await pendingStart;
    }

    std::optional<UpdateBackendFailure> startFailure;
    bool holdStart = false; // when set, the start waits for pendingStart
    ManualReply<std::optional<UpdateBackendFailure>> pendingStart;
    std::function<void()> onFinish;
    int startCalls = 0;
};

// The direct channel's check coordinator over the fake backend, with preferences in memory and
// virtual time.
struct DirectUpdateCheckRig {
    InMemoryUserDefaults defaults;
    UpdatePreferences preferences{defaults};
    UpdateAdmissionGate gate;
    FakeUpdateBackend backend;
    VirtualScheduler scheduler;
    UpdateCheckCoordinator coordinator{UpdateCheckCoordinator::Channel::direct, preferences, gate, backend,
                                       scheduler};
};

} // namespace hlv::test
