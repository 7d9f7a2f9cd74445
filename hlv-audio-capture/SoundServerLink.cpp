/*
 * Holds one connection to the PulseAudio server and counts devices and recording streams over it.
 * The library's callbacks run on the loop's own thread with its lock held, and the main thread
 * takes the same lock to work on the context or m_queries. Results cross back through post(), so
 * m_state, m_failure and m_waiting change on the main thread alone. A question reaches the server
 * only after connect() has led to State::ready; before that it is answered with -1. Posted states
 * and device events carry their attempt's number, so those of an earlier connection are dropped.
 */
#include "SoundServerLink.h"

#include <QMetaObject>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <set>
#include <string>
#include <utility>

#include <unistd.h>

// One question to the server in flight; freed by whoever ends it, under the loop's lock.
struct SoundServerLink::Query {
    SoundServerLink* link = nullptr;
    std::uint64_t id = 0;
    // Totals kept from one callback to the next: first counts inputs or our recording streams,
    // second counts outputs.
    int first = 0;
    int second = 0;
    std::set<std::uint32_t> ownClients; // the clients of this process, for the streams question

    // Answers on the main thread and forgets the question; the loop's lock is held.
    void finish(int a, int b) {
        // Copied to locals because the posted work runs after this object is deleted.
        SoundServerLink* self = link;
        const std::uint64_t which = id;
        self->m_queries.erase(which);
        self->post([self, which, a, b] {
            const auto found = self->m_waiting.find(which);
            if (found == self->m_waiting.end())
                return;
            // Moved out and erased before the call, so the callback runs once and may itself ask a
            // new question.
            auto done = std::move(found->second);
            self->m_waiting.erase(found);
            done(a, b);
        });
        // The query must not be touched once finish() returns, so the list callbacks return
        // together with it.
        delete this;
    }
};

SoundServerLink::SoundServerLink(std::function<void(State)> changed, std::function<void()> devicesChanged)
    : m_changed(std::move(changed)), m_devicesChanged(std::move(devicesChanged)) {
    m_loop = pa_threaded_mainloop_new();
    // A loop that cannot start is left null; connect() then ends in State::failed and ask()
    // answers -1.
    if (m_loop && pa_threaded_mainloop_start(m_loop) != 0) {
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }
}

SoundServerLink::~SoundServerLink() {
    if (!m_loop)
        return;
    pa_threaded_mainloop_lock(m_loop);
    dropContext();
    // Stopping waits for the loop's thread to end, and that thread needs the lock, so holding it
    // across the stop would deadlock.
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

// Queued even when called on the main thread, so the work never runs inside its caller. Work still
// pending when m_receiver is destroyed is discarded.
void SoundServerLink::post(std::function<void()> work) {
    QMetaObject::invokeMethod(&m_receiver, std::move(work), Qt::QueuedConnection);
}

// The loop's lock is held.
void SoundServerLink::dropContext() {
    if (m_context) {
        // Disconnecting changes the context's state, so the callback is removed first, or
        // stateCallback would run for a connection we end ourselves.
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    // The library cancels what was asked on the connection without a word.
    while (!m_queries.empty())
        m_queries.begin()->second->finish(-1, -1);
}

void SoundServerLink::connect() {
    if (m_state == State::connecting || m_state == State::ready)
        return;
    if (!m_loop) {
        // This failure is set in place, without a call to m_changed: the caller finds it in
        // state() on return.
        m_state = State::failed;
        m_failure = "no client library loop";
        return;
    }
    const std::uint64_t attempt = ++m_attempt;
    m_state = State::connecting;
    pa_threaded_mainloop_lock(m_loop);
    dropContext();
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Halvane audio");
    bool started = false;
    if (m_context) {
        pa_context_set_state_callback(m_context, &SoundServerLink::stateCallback, this);
        // Never start a server: only find one, as the user's session has it.
        started = pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }
    if (!started) {
        // The reason is read before dropContext() lets go of the context that holds it. The report
        // is posted, so the state stays connecting until connect() has returned.
        const std::string why = m_context ? pa_strerror(pa_context_errno(m_context)) : "no context";
        dropContext();
        post([this, attempt, why] {
            if (attempt != m_attempt)
                return;
            m_state = State::failed;
            m_failure = why;
            m_changed(m_state);
        });
    }
    pa_threaded_mainloop_unlock(m_loop);
}

// On the loop's thread, its lock held.
void SoundServerLink::stateCallback(pa_context* context, void* data) {
    auto* self = static_cast<SoundServerLink*>(data);
    if (context != self->m_context)
        return;
    State next;
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        next = State::ready;
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        next = State::failed;
        break;
    default:
        // The steps on the way to a connection are not reported.
        return;
    }
    if (next == State::ready) {
        // Told of devices that come and go, and of a new default; nothing else.
        pa_context_set_subscribe_callback(
            context,
            [](pa_context* c, pa_subscription_event_type_t event, std::uint32_t index, void* data) {
                eventCallback(c, static_cast<int>(event), index, data);
            },
            self);
        if (pa_operation* subscribing =
                pa_context_subscribe(context,
                                     static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                                         PA_SUBSCRIPTION_MASK_SERVER),
                                     nullptr, nullptr))
            pa_operation_unref(subscribing);
    }
    const std::string why = next == State::failed ? pa_strerror(pa_context_errno(context)) : "";
    const std::uint64_t attempt = self->m_attempt;
    // These answers are posted ahead of the new state, so each callback gets its -1 before
    // m_changed hears of the failure.
    if (next == State::failed) {
        // Questions on a connection that failed are never answered.
        while (!self->m_queries.empty())
            self->m_queries.begin()->second->finish(-1, -1);
    }
    self->post([self, attempt, next, why] {
        if (attempt != self->m_attempt || self->m_state == next)
            return;
        self->m_state = next;
        self->m_failure = why;
        self->m_changed(next);
    });
}

namespace {

using Query = SoundServerLink::Query;

// The library calls a list callback once per entry with last at 0, then once more with last
// positive at the end of the list or negative on an error.
void sinksListed(pa_context*, const pa_sink_info* info, int last, void* data) {
    auto* query = static_cast<Query*>(data);
    if (last < 0)
        return query->finish(-1, -1);
    if (last)
        return query->finish(query->first, query->second);
    if (info)
        ++query->second;
}

void sourcesListed(pa_context* context, const pa_source_info* info, int last, void* data) {
    auto* query = static_cast<Query*>(data);
    if (last < 0)
        return query->finish(-1, -1);
    if (!last) {
        // Each output has a monitor source, which is not an input. With two microphones and one
        // output the server lists three sources, and first ends at 2.
        if (info && info->monitor_of_sink == PA_INVALID_INDEX)
            ++query->first;
        return;
    }
    // The same query goes on to the outputs, so the inputs already counted are kept until
    // sinksListed answers with both.
    pa_operation* next = pa_context_get_sink_info_list(context, &sinksListed, query);
    if (!next)
        return query->finish(-1, -1);
    // Gives up only our reference; the request itself goes on.
    pa_operation_unref(next);
}

void recordStreamsListed(pa_context*, const pa_source_output_info* info, int last, void* data) {
    auto* query = static_cast<Query*>(data);
    if (last < 0)
        return query->finish(-1, -1);
    if (last)
        return query->finish(query->first, 0);
    if (info && query->ownClients.count(info->client))
        ++query->first;
}

// Clients are listed before streams because a stream names its client by index, not by process:
// the indexes gathered here are what recordStreamsListed matches against.
void clientsListed(pa_context* context, const pa_client_info* info, int last, void* data) {
    auto* query = static_cast<Query*>(data);
    if (last < 0)
        return query->finish(-1, -1);
    if (!last) {
        const char* pid = info ? pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
        // One process may have several connections, Qt's and this one for instance, so all
        // matching clients are kept.
        if (pid && std::to_string(::getpid()) == pid)
            query->ownClients.insert(info->index);
        return;
    }
    pa_operation* next = pa_context_get_source_output_info_list(context, &recordStreamsListed, query);
    if (!next)
        return query->finish(-1, -1);
    pa_operation_unref(next);
}

} // namespace

// On the loop's thread. A source's own changes (its state as streams open and close, its volume)
// are not news; one that comes or goes is, and so is the server's default.
void SoundServerLink::eventCallback(pa_context* context, int event, std::uint32_t, void* data) {
    auto* self = static_cast<SoundServerLink*>(data);
    if (context != self->m_context)
        return;
    // The event packs two values: 0x21 is facility 1 (source) with type 0x20 (removed), which is
    // news, while 0x11 is a source that merely changed.
    const int facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const int type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool news = facility == PA_SUBSCRIPTION_EVENT_SERVER ||
                      (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type != PA_SUBSCRIPTION_EVENT_CHANGE);
    if (!news)
        return;
    const std::uint64_t attempt = self->m_attempt;
    self->post([self, attempt] {
        // Checked again on the main thread, as the connection may have ended while the work was
        // queued.
        if (attempt == self->m_attempt && self->m_state == State::ready && self->m_devicesChanged)
            self->m_devicesChanged();
    });
}

// Called on the main thread. The callback is filed under a fresh id before anything can answer,
// and runs later from the event loop, never within this call.
void SoundServerLink::ask(std::function<void(int, int)> done, pa_operation* (*start)(pa_context*, Query*)) {
    const std::uint64_t id = ++m_nextQuery;
    m_waiting[id] = std::move(done);
    if (!m_loop || m_state != State::ready || !m_context) {
        post([this, id] {
            if (const auto found = m_waiting.find(id); found != m_waiting.end()) {
                auto answer = std::move(found->second);
                m_waiting.erase(found);
                answer(-1, -1);
            }
        });
        return;
    }
    pa_threaded_mainloop_lock(m_loop);
    auto* query = new Query{this, id};
    // The loop's thread cannot deliver an answer before the query is registered, because the lock
    // is held from before the request is made.
    m_queries[id] = query;
    // The context may have failed while m_state still says ready; no operation is returned then,
    // and the query ends here.
    if (pa_operation* operation = start(m_context, query))
        pa_operation_unref(operation);
    else
        query->finish(-1, -1);
    pa_threaded_mainloop_unlock(m_loop);
}

void SoundServerLink::countDevices(std::function<void(int, int)> done) {
    ask(std::move(done), [](pa_context* context, Query* query) {
        return pa_context_get_source_info_list(context, &sourcesListed, query);
    });
}

void SoundServerLink::countOwnRecordStreams(std::function<void(int)> done) {
    // The second number is always 0 or -1 for this question and is dropped.
    ask([done = std::move(done)](int streams, int) { done(streams); },
        [](pa_context* context, Query* query) {
            return pa_context_get_client_info_list(context, &clientsListed, query);
        });
}
