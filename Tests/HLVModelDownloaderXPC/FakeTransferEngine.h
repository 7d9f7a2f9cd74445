/*
 * Replaces transfers, delays and the network path with versions that move when a test tells them
 * to. The engine hands out FakeTransfer objects and keeps them, so a test can inspect the recorded
 * calls and then end a transfer with succeed() or one of the fail methods. The scheduler holds
 * work until advance() reaches its due time, with no real clock involved.
 */
#pragma once

#include "HLVModelDownloaderXPC/NetworkPathMonitor.h"
#include "HLVModelDownloaderXPC/TransferEngine.h"

#include <map>
#include <mutex>
#include <vector>

namespace hlv::test {

// A transfer the test drives by hand.
class FakeTransfer : public Transfer {
public:
    FakeTransfer(TransferRequest request, std::function<void(TransferOutcome)> completion)
        : request(std::move(request)), m_completion(std::move(completion)) {}

    void setPriority(double p) override { priorities.push_back(p); }
    void resume() override {
        ++resumes;
        state = State::running;
    }
    void suspend() override {
        ++suspends;
        state = State::suspended;
    }
    // Records the call and changes the state without running the completion; a test that wants an
    // outcome after a cancel must deliver it itself.
    void cancel() override {
        ++cancels;
        state = State::cancelled;
    }
    void stop() override {
        ++stops;
        state = State::cancelled;
    }
    std::int64_t bytesReceived() const override { return received; }
    double fractionCompleted() const override { return fraction; }
    bool isRunning() const override { return state == State::running; }
    bool isSuspended() const override { return state == State::suspended; }

    // Writes `body` as the downloaded file and reports success with `status`, and with the
    // digest computed while receiving when one is given.
    void succeed(const std::string& body, long status = 200,
                 std::optional<std::string> sha256 = std::nullopt);
    void fail(long status, std::optional<TransferResumeData> resume = std::nullopt);
    void failTransport(const DownloadError& error, std::optional<TransferResumeData> resume = std::nullopt);

    enum class State { suspended, running, cancelled, finished };
    // A new transfer starts suspended, so it does not count as running until resume() is called.
    State state = State::suspended;
    TransferRequest request;
    std::vector<double> priorities;
    int resumes = 0;
    int suspends = 0;
    int cancels = 0;
    int stops = 0;
    std::int64_t received = 0;
    double fraction = 0;

private:
    void complete(TransferOutcome outcome);
    std::function<void(TransferOutcome)> m_completion;
};

class FakeTransferEngine : public TransferEngine {
public:
    std::shared_ptr<Transfer> makeTransfer(const TransferRequest& request,
                                           std::function<void(TransferOutcome)> completion) override {
        auto transfer = std::make_shared<FakeTransfer>(request, std::move(completion));
        // Sharing ownership keeps the transfer and its counters readable after the caller has
        // dropped its own pointer.
        transfers.push_back(transfer);
        return transfer;
    }
    // Needs at least one transfer to have been made; back() on an empty vector is undefined.
    FakeTransfer& last() { return *transfers.back(); }

    std::vector<std::shared_ptr<FakeTransfer>> transfers;
};

// Delays in virtual time: advance() runs what has come due, in order.
class VirtualDelayScheduler : public DelayScheduler {
public:
    void after(double seconds, std::function<void()> work) override {
        delays.push_back(seconds);
        // Work with equal due times runs in the order it was scheduled, since a multimap inserts
        // equal keys after the existing ones.
        m_queue.emplace(m_now + seconds, std::move(work));
    }
    void advance(double seconds) {
        const double until = m_now + seconds;
        while (!m_queue.empty() && m_queue.begin()->first <= until) {
            // Taken out of the queue before it runs, because the work may call after() and change
            // the queue.
            auto node = m_queue.extract(m_queue.begin());
            // The clock stands at the item's due time while it runs, so follow-up delays count
            // from there: in advance(10) from 0, work due at 4 that asks for 3 more seconds runs
            // again at 7, within the same call.
            m_now = node.key();
            node.mapped()();
        }
        m_now = until;
    }
    std::size_t pending() const { return m_queue.size(); }

    std::vector<double> delays;

private:
    double m_now = 0;
    std::multimap<double, std::function<void()>> m_queue;
};

// A network the test switches on and off.
class FakeNetworkPath : public NetworkPathMonitor {
public:
    bool canReach(const std::string&) const override {
        ++checks;
        return online;
    }
    bool online = true;
    // Counts queries; mutable because canReach() is const.
    mutable int checks = 0;
};

} // namespace hlv::test
