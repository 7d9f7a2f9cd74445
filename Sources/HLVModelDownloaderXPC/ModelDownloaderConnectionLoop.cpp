#include "HLVModelDownloaderXPC/ModelDownloaderConnectionLoop.h"

#include "HLVModelDownloaderXPC/ModelDownloaderService.h"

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
    if (type == json::value_t::number_float)
        return it->is_number();
    return it->type() == type;
}

} // namespace

void serveModelDownloaderConnection(ModelDownloaderService& service, int socket) {
    for (;;) {
        auto received = Wire::receive(socket, -1);
        if (received.status == Wire::ReceiveStatus::closed || received.status == Wire::ReceiveStatus::failed)
            return;
        if (received.status != Wire::ReceiveStatus::frame)
            continue;
        const json& message = received.frame.message;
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
            auto reply = service.pollDownload(identifier);
            Wire::send(socket,
                       {{"seq", sequence},
                        {"progress", reply.progress},
                        {"phase", reply.phase},
                        {"hasFile", static_cast<bool>(reply.file)},
                        {"error", errorOrNull(reply.error)}},
                       reply.file.get());
        } else if (op == "update" && hasScheduling) {
            service.updateDownload(identifier, message["priority"].get<double>(),
                                   message["suspended"].get<bool>());
        } else if (op == "cancel") {
            service.cancelDownload(identifier);
        } else if (op == "finish") {
            service.finishDownload(identifier);
        }
    }
}

} // namespace hlv
