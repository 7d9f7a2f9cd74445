/*
 * Ends a fake transfer the way a test asks: each outcome is filled in by hand and handed to
 * complete(), which runs the stored completion at once on the caller's thread.
 */
#include "FakeTransferEngine.h"

#include <fstream>
#include <utility>

namespace hlv::test {

void FakeTransfer::succeed(const std::string& body, long status, std::optional<std::string> sha256) {
    // The temporary stream closes at the end of this statement, so the file is written before the
    // completion looks at it.
    std::ofstream(request.partialPath, std::ios::binary | std::ios::trunc) << body;
    TransferOutcome outcome;
    outcome.httpStatus = status;
    outcome.location = request.partialPath;
    outcome.sha256 = std::move(sha256);
    complete(std::move(outcome));
}

void FakeTransfer::fail(long status, std::optional<TransferResumeData> resume) {
    TransferOutcome outcome;
    outcome.httpStatus = status;
    outcome.resumeData = std::move(resume);
    complete(std::move(outcome));
}

void FakeTransfer::failTransport(const DownloadError& error, std::optional<TransferResumeData> resume) {
    TransferOutcome outcome;
    outcome.transportError = error;
    outcome.resumeData = std::move(resume);
    complete(std::move(outcome));
}

void FakeTransfer::complete(TransferOutcome outcome) {
    state = State::finished;
    // Emptied before the call, so a second ending, even from inside the completion, does nothing.
    if (auto completion = std::exchange(m_completion, nullptr))
        completion(std::move(outcome));
}

} // namespace hlv::test
