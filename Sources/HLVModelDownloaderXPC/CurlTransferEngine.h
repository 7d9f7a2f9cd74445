#pragma once

#include "HLVModelDownloaderXPC/TransferEngine.h"

namespace hlv {

// Transfers with libcurl, one thread per running transfer. A suspended transfer lets go of its
// connection and continues later with an HTTP Range request into the same partial file.
class CurlTransferEngine : public TransferEngine {
public:
    CurlTransferEngine();
    std::shared_ptr<Transfer> makeTransfer(const TransferRequest& request,
                                           std::function<void(TransferOutcome)> completion) override;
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
