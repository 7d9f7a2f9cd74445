#pragma once

// The helper's own connection to the sound server, made by PulseAudio's client library exactly
// as Qt's audio layer makes its own (no server named: the library's own resolution through
// PULSE_SERVER, client.conf, the runtime folder and the system socket). Whether that connection
// holds is our answer to "is there a server": never a probe of a socket of our own choosing.
// The library runs on a thread of its own that sleeps in poll() while nothing happens; what it
// reports reaches the main thread through its event loop.
#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

class SoundServerLink {
public:
    enum class State { idle, connecting, ready, failed };

    // `changed` is called on the main thread with each new state; `devicesChanged` when an
    // input device comes or goes or the server's defaults change, while connected.
    SoundServerLink(std::function<void(State)> changed, std::function<void()> devicesChanged);
    ~SoundServerLink();
    SoundServerLink(const SoundServerLink&) = delete;
    SoundServerLink& operator=(const SoundServerLink&) = delete;

    // A fresh attempt, unless one is on its way or the link holds.
    void connect();
    State state() const { return m_state; }
    // Why the last attempt or connection failed, in the library's words.
    const std::string& failure() const { return m_failure; }

    // Counts the server's input devices (monitors of outputs are none) and its outputs; `done`
    // gets them on the main thread, or -1 each when the server did not tell.
    void countDevices(std::function<void(int inputs, int outputs)> done);
    // Whether the server still plays or records a stream of this process; `done` gets -1 when
    // the server did not tell.
    void countOwnRecordStreams(std::function<void(int)> done);

    struct Query;

private:
    static void stateCallback(pa_context* context, void* self);
    static void eventCallback(pa_context* context, int event, std::uint32_t index, void* self);
    void post(std::function<void()> work);
    void dropContext();
    void ask(std::function<void(int, int)> done, pa_operation* (*start)(pa_context*, Query*));

    QObject m_receiver;
    std::function<void(State)> m_changed;
    std::function<void()> m_devicesChanged;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    State m_state = State::idle;
    std::string m_failure;
    std::uint64_t m_attempt = 0;
    std::uint64_t m_nextQuery = 0;
    std::map<std::uint64_t, std::function<void(int, int)>> m_waiting; // main thread
    std::map<std::uint64_t, Query*> m_queries;                        // the loop's lock
};
