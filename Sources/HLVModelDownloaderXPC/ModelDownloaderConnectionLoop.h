#pragma once

#include <chrono>

namespace hlv {

class ModelDownloaderService;

// The longest the service holds a poll when the app asks it to ("holdMs"): a held poll is
// answered as soon as its download has the verified file or a final error, or when its time is up.
inline constexpr std::chrono::milliseconds kMaximumPollHold{1000};

// Answers the app's messages on `socket` until it closes; holds polls for at most `maximumHold`.
void serveModelDownloaderConnection(ModelDownloaderService& service, int socket,
                                    std::chrono::milliseconds maximumHold);

} // namespace hlv
