#pragma once

#include "HLVModelDownloaderXPC/TransferEngine.h"

namespace hlv {

// Transfers with libcurl, one thread per running transfer, each hashing its body on a second
// thread as it arrives. A suspended transfer lets go of its connection and continues later with
// an HTTP Range request into the same partial file; so does a transfer of a later process when
// given the partial file's size as resume data.
class CurlTransferEngine : public TransferEngine {
public:
    CurlTransferEngine();
    // Stops every transfer still running, keeping its partial file, and waits for their threads.
    ~CurlTransferEngine() override;
    std::shared_ptr<Transfer> makeTransfer(const TransferRequest& request,
                                           std::function<void(TransferOutcome)> completion) override;

private:
    struct Transfers;
    std::unique_ptr<Transfers> m_transfers;
};

// A delay scheduler on one thread of its own.
class ThreadDelayScheduler : public DelayScheduler {
public:
    ThreadDelayScheduler();
    ~ThreadDelayScheduler() override;
    void after(double seconds, std::function<void()> work) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace hlv
