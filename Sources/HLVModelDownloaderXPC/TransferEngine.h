#pragma once

#include "HLVDownloadManifest/DownloadError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace hlv {

// What a failed transfer leaves behind to continue from: the partial file and how many bytes of
// the body it holds.
struct TransferResumeData {
    std::string partialPath;
    std::int64_t offset = 0;
};

struct TransferRequest {
    std::string url;
    // Where the body is written. With resume data the transfer continues that file (keeping at
    // most the bytes the resume data vouches for); without, it starts the file afresh.
    std::string partialPath;
    std::optional<TransferResumeData> resumeData;
    // The manifest's size, when known: a body that grows past it is aborted.
    std::optional<std::int64_t> expectedBytes;
};

struct TransferOutcome {
    // A failure to move the bytes (connection refused, dropped, timed out, too large, cancelled).
    std::optional<DownloadError> transportError;
    // The HTTP status of the final response; 0 when there was none.
    long httpStatus = 0;
    // The complete body, when the transfer finished.
    std::optional<std::string> location;
    // The SHA-256 of the complete body, computed while it arrived; absent when the engine does
    // not hash (the file is then read again to check it).
    std::optional<std::string> sha256;
    std::optional<TransferResumeData> resumeData;
};

// One network transfer. Created suspended; resume() starts it.
class Transfer {
public:
    virtual ~Transfer() = default;
    virtual void setPriority(double priority) = 0;
    virtual void resume() = 0;
    virtual void suspend() = 0;
    // Ends the transfer and discards what it received.
    virtual void cancel() = 0;
    // Ends the transfer and keeps the partial file for a later transfer (of this process or the
    // next) to continue; its completion reports the resume data.
    virtual void stop() = 0;
    // Body bytes received by this transfer (not counting a resumed offset).
    virtual std::int64_t bytesReceived() const = 0;
    virtual double fractionCompleted() const = 0;
    virtual bool isRunning() const = 0;
    virtual bool isSuspended() const = 0;
};

// Makes transfers; the completion runs at most once, on any thread, with no lock of the caller
// held.
class TransferEngine {
public:
    virtual ~TransferEngine() = default;
    virtual std::shared_ptr<Transfer> makeTransfer(const TransferRequest& request,
                                                   std::function<void(TransferOutcome)> completion) = 0;
};

// Runs work after a delay, on a thread of its own.
class DelayScheduler {
public:
    virtual ~DelayScheduler() = default;
    virtual void after(double seconds, std::function<void()> work) = 0;
};

} // namespace hlv
