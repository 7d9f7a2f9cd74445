/*
 * An update engine with no behaviour of its own: setters keep the last value given, requests only
 * raise counters, and the flags a test sets decide what a start or a session query answers.
 */
#pragma once

#include "HLVDirectUpdater/UpdateEngine.h"

namespace hlv::test {

// Records what the backend asks of the engine; the test plays the engine's delegate calls.
class ScriptedUpdateEngine : public UpdateEngine {
public:
    void setAutomaticallyChecksForUpdates(bool enabled) override { automaticChecks = enabled; }
    void setAutomaticallyDownloadsUpdates(bool enabled) override { automaticDownloads = enabled; }
    void setSendsSystemProfile(bool enabled) override { systemProfile = enabled; }
    void setUserAgentString(const QString& agent) override { userAgent = agent; }
    std::optional<UpdateEngineError> startUpdater() override {
        // Counted before the failure check, so a refused start counts too.
        ++startCalls;
        if (failStart)
            return UpdateEngineError{UpdateEngineError::engineDomain, 1, QStringLiteral("cannot start")};
        return std::nullopt;
    }
    // Checks and aborts leave this flag alone; it changes only when the test sets it.
    bool sessionInProgress() const override { return inSession; }
    void checkForUpdateInformation() override { ++informationChecks; }
    void checkForUpdates() override { ++interactiveChecks; }
    void abortCycle() override { ++aborts; }

    // Empty until its setter runs, which tells a setting never passed on from one passed as false.
    std::optional<bool> automaticChecks, automaticDownloads, systemProfile;
    QString userAgent;
    bool failStart = false;
    bool inSession = false;
    int startCalls = 0;
    int informationChecks = 0;
    int interactiveChecks = 0;
    int aborts = 0;
};

} // namespace hlv::test
