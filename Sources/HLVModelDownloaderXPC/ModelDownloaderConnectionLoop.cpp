/*
 * Serves one app connection: takes JSON messages from a socket, passes start, poll, update, cancel
 * and finish on to the service, and replies to start and poll alone. A poll may be held back; the
 * loop then sleeps on both the socket and an eventfd that the service's settled handler writes to,
 * so a download settling on another thread wakes it. At most one poll is held at a time. Replies
 * are sent from the loop's own thread, so they never interleave on the socket.
 */
#include "HLVModelDownloaderXPC/ModelDownloaderConnectionLoop.h"

#include "HLVModelDownloaderXPC/ModelDownloaderService.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace hlv {

namespace {

using nlohmann::json;
namespace Wire = ModelDownloaderWire;

json errorOrNull(const std::optional<DownloadError>& error) {
    return error ? Wire::encodeError(*error) : json(nullptr);
}

bool field(const json& message, const char* key, json::value_t type) {
    const auto it = message.find(key);
    if (it == message.end())
        return false;
    // number_float stands for any JSON number, because a whole value such as 1 is parsed as an
    // integer type and an exact match would reject it.
    if (type == json::value_t::number_float)
        return it->is_number();
    return it->type() == type;
}

// A poll the app asked to be held: answered when its download settles or its time is up.
struct HeldPoll {
    // Goes back to the app as it came, or as null when the message had none.
    json sequence;
    std::string identifier;
    std::chrono::steady_clock::time_point deadline;
};

void answerPoll(ModelDownloaderService& service, int socket, const json& sequence,
                const std::string& identifier, bool held) {
    // The state is asked for afresh, so a held poll reports how things stand now. `reply` owns the
    // file descriptor and keeps it open until send has returned.
    auto reply = service.pollDownload(identifier);
    json message = {{"seq", sequence},
                    {"progress", reply.progress},
                    {"phase", reply.phase},
                    {"hasFile", static_cast<bool>(reply.file)},
                    {"error", errorOrNull(reply.error)}};
    // Tells the app the interval was spent here, so it polls again without waiting itself.
    if (held)
        message["held"] = true;
    Wire::send(socket, message, reply.file.get());
}

// Waits until `socket` has a message, `settled` was signalled or `deadline` passed.
void waitForEither(int socket, int settled, std::chrono::steady_clock::time_point deadline) {
    // Rounded up: with 0.4 ms left, cutting off would give a time-out of 0 and the loop would spin
    // until the deadline.
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting[2] = {{socket, POLLIN, 0}, {settled, POLLIN, 0}};
    // A deadline already passed gives a negative count, which poll would take as waiting without
    // end.
    const int ready = ::poll(waiting, 2, static_cast<int>(std::max<std::int64_t>(remaining.count(), 0)));
    // Reading sets the counter back to zero; left unread, it would end every later wait at once.
    if (ready > 0 && (waiting[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        (void)!::read(settled, &count, sizeof(count));
    }
}

} // namespace

void serveModelDownloaderConnection(ModelDownloaderService& service, int socket,
                                    std::chrono::milliseconds maximumHold) {
    // Downloads settle on the service's own threads; they wake this loop through the counter.
    // The handler keeps the counter open for as long as a copy of it may still be called.
    auto settled = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without a counter nothing could wake a held poll, so polls are then answered at once.
    if (*settled) {
        service.setSettledHandler([settled] {
            const std::uint64_t one = 1;
            (void)!::write(settled->get(), &one, sizeof(one));
        });
    }
    std::optional<HeldPoll> held;
    for (;;) {
        if (held) {
            // Checked before sleeping. A download that settles between this check and the wait
            // leaves the counter raised, so the wake-up is not lost.
            if (service.isSettled(held->identifier) || std::chrono::steady_clock::now() >= held->deadline) {
                answerPoll(service, socket, held->sequence, held->identifier, true);
                held.reset();
                continue;
            }
            waitForEither(socket, settled->get(), held->deadline);
            // The wait does not say what ended it. Only a readable or closed socket goes on to
            // receive; otherwise the held poll is checked again.
            pollfd incoming{socket, POLLIN, 0};
            if (::poll(&incoming, 1, 0) <= 0)
                continue;
        }
        auto received = Wire::receive(socket, -1);
        if (received.status == Wire::ReceiveStatus::closed || received.status == Wire::ReceiveStatus::failed)
            break;
        if (received.status != Wire::ReceiveStatus::frame)
            continue;
        const json& message = received.frame.message;
        // This also drops a message that is not an object, for which find gives end(); value()
        // below would throw on one.
        if (!field(message, "op", json::value_t::string) ||
            !field(message, "identifier", json::value_t::string))
            continue;
        const std::string op = message["op"];
        const std::string identifier = message["identifier"];
        const json sequence = message.value("seq", json(nullptr));
        const bool hasScheduling = field(message, "priority", json::value_t::number_float) &&
                                   field(message, "suspended", json::value_t::boolean);
        if (op == "start") {
            if (!hasScheduling || !field(message, "assetIdentifier", json::value_t::string)) {
                Wire::send(socket, {{"seq", sequence},
                                    {"error", Wire::encodeError(downloadServiceError(
                                                  DownloadServiceErrorCode::invalidRequest))}});
                continue;
            }
            const auto error =
                service.startDownload(identifier, message["assetIdentifier"].get<std::string>(),
                                      message["priority"].get<double>(), message["suspended"].get<bool>());
            Wire::send(socket, {{"seq", sequence}, {"error", errorOrNull(error)}});
        } else if (op == "poll") {
            // A new poll means the app stopped waiting for the held one: that one is answered first.
            if (held) {
                answerPoll(service, socket, held->sequence, held->identifier, true);
                held.reset();
            }
            // With a maximum of 1000, a request for 5000 becomes 1000 and one for -5 becomes 0;
            // anything under 1 is answered at once.
            const double holdMs = field(message, "holdMs", json::value_t::number_float)
                                      ? std::clamp(message["holdMs"].get<double>(), 0.0,
                                                   static_cast<double>(maximumHold.count()))
                                      : 0.0;
            if (holdMs >= 1 && *settled && !service.isSettled(identifier)) {
                held = HeldPoll{sequence, identifier,
                                std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(static_cast<std::int64_t>(holdMs))};
            } else {
                answerPoll(service, socket, sequence, identifier, false);
            }
        } else if (op == "update" && hasScheduling) {
            service.updateDownload(identifier, message["priority"].get<double>(),
                                   message["suspended"].get<bool>());
        } else if (op == "cancel") {
            service.cancelDownload(identifier);
        } else if (op == "finish") {
            service.finishDownload(identifier);
        }
    }
    service.setSettledHandler({});
}

} // namespace hlv
