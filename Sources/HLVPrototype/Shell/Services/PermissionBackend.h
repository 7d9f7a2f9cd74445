#pragma once

#include <QCoroTask>

#include <functional>

namespace hlv {

// What the permission service asks of the operating system. Requests report nothing: the
// service reads the state again afterwards and publishes only what it reads.
class PermissionBackend {
public:
    virtual ~PermissionBackend() = default;

    // The audio authorisation status as the platform numbers it (see microphonePermissionPhase).
    virtual int microphoneAuthorizationStatus() = 0;
    // Asks for audio access; done when the system has answered.
    virtual QCoro::Task<void> requestMicrophoneAccess() = 0;
    // Reads the audio authorisation status afresh; done once the answer is in, at once where
    // reading it never waits.
    virtual QCoro::Task<void> readMicrophoneAfresh() { co_return; }
    // Whether the microphone is missing because no sound server runs (the status then reads not
    // determined): the user has something else to do than to connect a microphone.
    virtual bool soundServerMissing() { return false; }
    // Whether no reading of the microphone has come yet (the sound server has not answered): the
    // status then reads not determined without saying that anything is missing.
    virtual bool microphoneUnread() { return false; }
    // Called when a state the backend reads on its own has changed; the service reads again.
    virtual void setChangeHandler(std::function<void()> handler) { (void)handler; }

    // Listen-event access (a shortcut that works while another application is in front).
    virtual bool listenEventAccess() = 0;
    virtual void requestListenEventAccess() = 0;

    // Post-event access (the paste keystroke into other applications).
    virtual bool postEventAccess() = 0;
    virtual void requestPostEventAccess() = 0;
};

} // namespace hlv
