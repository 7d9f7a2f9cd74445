/*
 * Decides how model downloads are prioritised, paused and retried. The functions keep no state:
 * callers pass in what is active, the failure count or the error, and act on the answer.
 */
#include "HLVDownloadManifest/HLVModelDownloadPolicy.h"

#include <algorithm>

namespace hlv {

HLVModelDownloadScheduling HLVModelDownloadPolicy::scheduling(HLVModelDownloadImportance importance,
                                                              bool requiredActive, bool runtimeActive) {
    if (importance == HLVModelDownloadImportance::required)
        return {highPriority, false};
    // Optional downloads drop to low priority while a required one is active, and are suspended
    // while the runtime is active; the two conditions work independently.
    return {requiredActive ? lowPriority : defaultPriority, runtimeActive};
}

double HLVModelDownloadPolicy::retryDelay(std::int64_t afterFailure) {
    constexpr double longestDelay = 30;
    // Tested before the shift below, so a large count cannot shift out of range. Count 4 gives 1
    // << 4 = 16 seconds, and zero or a negative count gives 1.
    if (afterFailure >= 5)
        return longestDelay;
    return std::min(static_cast<double>(1LL << std::max<std::int64_t>(afterFailure, 0)), longestDelay);
}

bool HLVModelDownloadPolicy::isRetryable(const DownloadError& error) {
    if (const auto it = error.userInfo.find(retryableHTTPResponseKey); it != error.userInfo.end()) {
        // Only a Boolean true counts. A false or a value of another type does not forbid a retry;
        // the error's code then decides.
        if (const bool* flag = std::get_if<bool>(&it->second); flag && *flag)
            return true;
    }
    if (isConnectivityFailure(error))
        return true;
    // These two are worth another try but do not point to a missing network, so
    // isConnectivityFailure() leaves them out.
    return error.domain == ErrorDomain::url && (error.code == URLErrorCode::resourceUnavailable ||
                                                error.code == URLErrorCode::backgroundSessionWasDisconnected);
}

bool HLVModelDownloadPolicy::isConnectivityFailure(const DownloadError& error) {
    if (error.domain != ErrorDomain::url)
        return false;
    switch (error.code) {
    case URLErrorCode::timedOut:
    case URLErrorCode::cannotFindHost:
    case URLErrorCode::cannotConnectToHost:
    case URLErrorCode::networkConnectionLost:
    case URLErrorCode::dnsLookupFailed:
    case URLErrorCode::notConnectedToInternet:
        return true;
    default:
        return false;
    }
}

bool HLVModelDownloadPolicy::isRetryableHTTPStatus(long status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

} // namespace hlv
