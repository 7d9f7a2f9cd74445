#pragma once

#include "HLVDownloadManifest/DownloadError.h"

#include <cstdint>

namespace hlv {

enum class HLVModelDownloadImportance {
    // The speech model: always high priority, never paused.
    required,
    // Optional features' files: yield to required downloads and to dictation.
    optional,
};

struct HLVModelDownloadScheduling {
    double priority = 0;
    bool suspended = false;

    bool operator==(const HLVModelDownloadScheduling&) const = default;
};

// The numbers and rules every model download obeys, on both sides of the service connection.
struct HLVModelDownloadPolicy {
    HLVModelDownloadPolicy() = delete;

    // Network-task priorities, as single-precision constants widened to double.
    static constexpr double highPriority = static_cast<double>(0.75f);
    static constexpr double defaultPriority = static_cast<double>(0.5f);
    static constexpr double lowPriority = static_cast<double>(0.25f);

    // The longest wait for more data, in seconds.
    static constexpr double requestTimeout = 600;
    // The longest life of one transfer, in seconds.
    static constexpr double resourceTimeout = 86'400;
    static constexpr int maximumConnectionsPerHost = 6;
    static constexpr int maximumAutomaticRetries = 5;
    static constexpr const char* retryableHTTPResponseKey = "HLVDownloadRetryableHTTPResponse";

    static HLVModelDownloadScheduling scheduling(HLVModelDownloadImportance importance, bool requiredActive,
                                                 bool runtimeActive);
    // Seconds to wait after failure number `afterFailure`: 1, 2, 4, 8, 16, then 30.
    static double retryDelay(std::int64_t afterFailure);
    static bool isRetryable(const DownloadError& error);
    // Failures that a missing network explains (no name resolution, no connection, a dropped one).
    static bool isConnectivityFailure(const DownloadError& error);
    // Whether an HTTP status marks a failure worth retrying (408, 429, 5xx).
    static bool isRetryableHTTPStatus(long status);
};

} // namespace hlv
