#pragma once

#include "HLVDownloadManifest/HLVModelDownloadPolicy.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace hlv {

class ModelDownloadPriorityCoordinator;

// A transfer running in this process that a control can steer. Transfers of model files run in
// the download service, so controls normally have none attached.
class HTTPDownloadTask {
public:
    virtual ~HTTPDownloadTask() = default;
    virtual void setPriority(float priority) = 0;
    virtual void suspend() = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;
    virtual double fractionCompleted() const = 0;
};

// The shared handle of one model download: importance, progress bookkeeping, the phase text the
// user sees and the scheduling callback of the download-service client. Every field is guarded
// by the control's own lock; callbacks run with no lock held.
class HTTPDownloadControl : public std::enable_shared_from_this<HTTPDownloadControl> {
public:
    using SchedulingHandler = std::function<void(double priority, bool suspended)>;

    // Creates a control and registers it with `coordinator`.
    static std::shared_ptr<HTTPDownloadControl> create(HLVModelDownloadImportance importance,
                                                       ModelDownloadPriorityCoordinator& coordinator);
    ~HTTPDownloadControl();

    HTTPDownloadControl(const HTTPDownloadControl&) = delete;
    HTTPDownloadControl& operator=(const HTTPDownloadControl&) = delete;

    HLVModelDownloadImportance importance() const { return m_importance; }
    // The coordinator the control is registered with.
    ModelDownloadPriorityCoordinator& coordinator() const { return m_coordinator; }

    // Overall progress of the whole download, 0...1.
    double fractionCompleted() const;
    QString phase() const;
    void setPhase(const QString& phase);

    // Installs the handler (an empty function removes it) and calls it once with the current
    // scheduling.
    void setExternalSchedulingHandler(SchedulingHandler handler);
    // Applies the scheduling for these conditions to the attached task, then calls the handler.
    void updateScheduling(bool requiredActive, bool runtimeActive);

    void beginSegment(long long index, long long count);
    void beginExternalRange(double base, double length);
    void updateExternalProgress(double progress, const QString& phase);

    // Cancels the attached task, if any.
    void cancel();
    void attachTask(std::shared_ptr<HTTPDownloadTask> task);

    struct ExternalProgress {
        double progress;
        double base;
        double length;
    };
    ExternalProgress externalProgress() const;
    bool hasExternalSchedulingHandler() const;

private:
    HTTPDownloadControl(HLVModelDownloadImportance importance, ModelDownloadPriorityCoordinator& coordinator);

    const HLVModelDownloadImportance m_importance;
    ModelDownloadPriorityCoordinator& m_coordinator;

    mutable std::mutex m_lock;
    std::shared_ptr<HTTPDownloadTask> m_task;
    long long m_segmentIndex = 0;
    long long m_segmentCount = 1;
    double m_lastTaskFraction = 0;
    // Kept as UTF-8 so that no implicitly shared text crosses threads.
    std::string m_storedPhase = "Downloading";
    bool m_suspendedForRuntime = false;
    SchedulingHandler m_externalSchedulingHandler;
    double m_externalProgress = 0;
    double m_externalProgressBase = 0;
    double m_externalProgressLength = 1.0;
};

} // namespace hlv
