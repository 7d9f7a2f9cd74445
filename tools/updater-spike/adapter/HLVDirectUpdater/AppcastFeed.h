#pragma once

#include "HLVDirectUpdater/UpdateEngine.h"

#include <QByteArray>

#include <functional>
#include <optional>
#include <vector>

namespace hlv {

// The update feed: an appcast whose detached Ed25519 signature is checked before anything of it
// is read.
struct AppcastFeed {
    // What the worker made of a feed: its items, or why it cannot be read.
    struct Reading {
        std::optional<UpdateEngineError> failure;
        std::vector<AppcastItem> items;
    };

    // The signature, before anything of the feed is read; then the items that name an archive.
    // Runs on a worker: a large feed must not stall the main thread. `started` runs first (tests).
    static Reading read(const QByteArray& feed, const QByteArray& signatureText, const QByteArray& publicKey,
                        const std::function<void()>& started);

    // The feed text as items; none when it is not a feed of ours.
    static std::optional<std::vector<AppcastItem>> parse(const QByteArray& xml);
};

} // namespace hlv
