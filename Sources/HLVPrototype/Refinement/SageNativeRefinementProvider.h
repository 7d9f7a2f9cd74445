#pragma once

#include "HLVPlatform/Bundle/Bundle.h"
#include "HLVPlatform/Concurrency/SerialQueue.h"
#include "HLVPlatform/Scheduling/Scheduler.h"
#include "HLVPrototype/Refinement/RefinementProvider.h"

#include <functional>
#include <memory>
#include <optional>

namespace hlv {

// Punctuates Russian text with the SAGE worker: started ahead of use, kept running, one frame
// per text on its own serial queue, and only punctuation and capitalisation taken from the
// reply through the conservative projection.
class SageNativeRefinementProvider final : public RefinementProvider {
public:
    static inline const QString kProviderID = QStringLiteral("sage-fredt5-distilled-95m-onnx-int8");
    // The first reply includes loading the model from disk.
    static constexpr Duration kFirstReplyDeadline = std::chrono::seconds(60);
    // Later replies: 40 words take well under a second; a worker silent for this long is stuck.
    static constexpr Duration kReplyDeadline = std::chrono::seconds(15);
    // Writing a request frame into the pipe.
    static constexpr Duration kWriteDeadline = std::chrono::seconds(5);
    static constexpr quint32 kMaxReplyBytes = 1u << 20;

    // Where the worker and the model are; the defaults read the bundle's SageNativeAssets.
    struct Environment {
        // The worker starts only as a file of this bundle; without one it never starts.
        std::optional<Bundle> bundle;
        std::function<bool()> isReady;
        std::function<QString()> workerURL;
        std::function<QString()> rootURL;
        Duration firstReplyDeadline = kFirstReplyDeadline;
        Duration replyDeadline = kReplyDeadline;
        static Environment standard(const Bundle& bundle);
    };

    explicit SageNativeRefinementProvider(Environment environment);
    // Ends the worker.
    ~SageNativeRefinementProvider() override;

    QString providerID() const override { return kProviderID; }
    QCoro::Task<QString> refine(QString text, std::stop_token stop = {}) override;

    // The running worker's process id, or 0 (read on the queue; tests only).
    QCoro::Task<qint64> workerPidForTesting();

    struct Worker;

private:
    std::shared_ptr<Worker> m_worker;
    SerialQueue m_queue;
};

} // namespace hlv
