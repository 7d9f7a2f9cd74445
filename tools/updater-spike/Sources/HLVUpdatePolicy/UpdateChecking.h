#pragma once

#include "HLVUpdatePolicy/UpdateCheckResult.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace hlv {

// Why an update backend could not do what it was asked.
enum class UpdateBackendFailure { configuration, busy, unavailable, timedOut, cancelled };

using UpdateCheckOutcome = std::variant<UpdateCheckResult, UpdateBackendFailure>;

// Asks the update feed, without any user interface, for the newest build offered here.
class UpdateChecking {
public:
    virtual ~UpdateChecking() = default;
    virtual QCoro::Task<UpdateCheckOutcome> check() = 0;
    // Why the latest check failed, in the words the interactive update uses for the same cause;
    // empty when there is nothing more to say than that it failed.
    virtual QString failureReason() const { return {}; }
    // Ends the running check or interactive update early, stopping its transfer. A waiting
    // check then fails with `cancelled`; an interactive update reports its end as usual.
    virtual void cancel() = 0;
};

// Starts the interactive update (download, verification, install through the backend's own
// windows). Returns once the update has started (none) or why it could not start; `onFinish`
// runs on the main thread when that update cycle has ended, whatever its outcome.
class UpdateInstalling {
public:
    virtual ~UpdateInstalling() = default;
    virtual QCoro::Task<std::optional<UpdateBackendFailure>>
    startInteractiveUpdate(std::function<void()> onFinish) = 0;
};

} // namespace hlv
