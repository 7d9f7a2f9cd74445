#pragma once

namespace hlv {

class ModelDownloaderService;

// Answers the app's messages on `socket` until it closes.
void serveModelDownloaderConnection(ModelDownloaderService& service, int socket);

} // namespace hlv
