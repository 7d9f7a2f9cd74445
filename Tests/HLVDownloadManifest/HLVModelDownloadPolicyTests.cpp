/*
 * Pins the download policy as tables of inputs and expected results: how a download is scheduled
 * beside others, how long a retry waits, which errors and HTTP statuses are retried, and how
 * errors describe themselves. The retry table ties the parts together: errors built by urlError,
 * cocoaError and downloadServiceError go into the policy, which judges them by domain, code and
 * one userInfo key. A new case in a table test needs only a new row.
 */
#include "HLVDownloadManifest/HLVModelDownloadPolicy.h"

#include <gtest/gtest.h>

#include <limits>

namespace hlv {
namespace {

using Importance = HLVModelDownloadImportance;

// The rows cover all eight combinations. A required download keeps 0.75 and runs whatever else is
// active. An optional one has 0.5, halved to 0.25 while a required download is active, and is
// suspended exactly when the runtime is active; with both flags set it gets 0.25 and is suspended.
TEST(HLVModelDownloadPolicyTest, SchedulingTable) {
    struct Row {
        Importance importance;
        bool requiredActive;
        bool runtimeActive;
        double priority;
        bool suspended;
    };
    const Row rows[] = {
        {Importance::required, false, false, 0.75, false}, {Importance::required, true, false, 0.75, false},
        {Importance::required, false, true, 0.75, false},  {Importance::required, true, true, 0.75, false},
        {Importance::optional, false, false, 0.5, false},  {Importance::optional, false, true, 0.5, true},
        {Importance::optional, true, false, 0.25, false},  {Importance::optional, true, true, 0.25, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << (row.importance == Importance::required ? "required" : "optional")
                     << " required=" << row.requiredActive << " runtime=" << row.runtimeActive);
        // The outer parentheses on the expected value keep the comma inside its braces from
        // splitting the macro's arguments.
        EXPECT_EQ(HLVModelDownloadPolicy::scheduling(row.importance, row.requiredActive, row.runtimeActive),
                  (HLVModelDownloadScheduling{row.priority, row.suspended}));
    }
}

TEST(HLVModelDownloadPolicyTest, RetryDelayDoublesUpToThirtySeconds) {
    struct Row {
        std::int64_t failures;
        double seconds;
    };
    // Expected is 2 to the power of the failures, held at 30: 4 failures give 16, while 5 would
    // give 32 and so give 30. Counts below 0 are treated as 0 and give 1. At 64 and the type's
    // upper limit a plain 64-bit shift would be undefined, yet the answer must stay 30.
    const Row rows[] = {{std::numeric_limits<std::int64_t>::min(), 1},
                        {-3, 1},
                        {0, 1},
                        {1, 2},
                        {2, 4},
                        {3, 8},
                        {4, 16},
                        {5, 30},
                        {6, 30},
                        {63, 30},
                        {64, 30},
                        {std::numeric_limits<std::int64_t>::max(), 30}};
    for (const auto& row : rows)
        EXPECT_EQ(HLVModelDownloadPolicy::retryDelay(row.failures), row.seconds) << row.failures;
}

TEST(HLVModelDownloadPolicyTest, Constants) {
    EXPECT_EQ(HLVModelDownloadPolicy::requestTimeout, 600);
    EXPECT_EQ(HLVModelDownloadPolicy::resourceTimeout, 86'400);
    EXPECT_EQ(HLVModelDownloadPolicy::maximumConnectionsPerHost, 6);
    EXPECT_EQ(HLVModelDownloadPolicy::maximumAutomaticRetries, 5);
    EXPECT_STREQ(HLVModelDownloadPolicy::retryableHTTPResponseKey, "HLVDownloadRetryableHTTPResponse");
}

TEST(HLVModelDownloadPolicyTest, RetryableErrors) {
    const std::string key = HLVModelDownloadPolicy::retryableHTTPResponseKey;
    // The error is taken by value, so the key is set on a copy and the code and domain stay those
    // of the error passed in.
    auto withInfo = [&](DownloadError error, DownloadError::InfoValue value) {
        error.userInfo[key] = value;
        return error;
    };
    struct Row {
        const char* name;
        DownloadError error;
        bool retryable;
        // Whether a missing network explains it.
        bool connectivity;
    };
    // A connectivity failure is also retryable in each row, but not the reverse: -1008 and -997
    // are retried without being blamed on the network. The code counts only in its own domain, so
    // -1001 under NSPOSIXErrorDomain is refused. The userInfo key helps only as the boolean true;
    // the text "true" and the number 1 do not count. A false key takes nothing away: -1001 with it
    // is still retryable through its code.
    const Row rows[] = {
        {"timed out", urlError(-1001), true, true},
        {"cannot find host", urlError(-1003), true, true},
        {"cannot connect", urlError(-1004), true, true},
        {"connection lost", urlError(-1005), true, true},
        {"dns", urlError(-1006), true, true},
        {"not connected", urlError(-1009), true, true},
        {"resource unavailable", urlError(-1008), true, false},
        {"background session disconnected", urlError(-997), true, false},
        {"cancelled", urlError(-999), false, false},
        {"bad url", urlError(-1000), false, false},
        {"unsupported url", urlError(-1002), false, false},
        {"bad server response", urlError(-1011), false, false},
        {"file error", cocoaError(512), false, false},
        {"same code other domain", DownloadError{"NSPOSIXErrorDomain", -1001, {}, {}}, false, false},
        {"service failure without key", downloadServiceError(DownloadServiceErrorCode::failed), false, false},
        {"service failure with key", downloadServiceError(DownloadServiceErrorCode::failed, true), true,
         false},
        {"any domain with key true", withInfo(cocoaError(259), true), true, false},
        {"key false", withInfo(cocoaError(259), false), false, false},
        {"key as text", withInfo(cocoaError(259), std::string("true")), false, false},
        {"key as number", withInfo(cocoaError(259), 1LL), false, false},
        {"key false but retryable code", withInfo(urlError(-1001), false), true, true},
        {"key as text with retryable code", withInfo(urlError(-1005), std::string("true")), true, true},
        {"cancellation", cancellationError(), false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(HLVModelDownloadPolicy::isRetryable(row.error), row.retryable) << row.name;
        EXPECT_EQ(HLVModelDownloadPolicy::isConnectivityFailure(row.error), row.connectivity) << row.name;
    }
}

TEST(HLVModelDownloadPolicyTest, RetryableHTTPStatuses) {
    // Retryable are 408, 429 and the range from 500 to 599. The refused list holds the neighbours
    // of each, 407 and 409, 428 and 430, 499 and 600, so a bound that is off by one fails.
    for (long status : {408L, 429L, 500L, 503L, 599L})
        EXPECT_TRUE(HLVModelDownloadPolicy::isRetryableHTTPStatus(status)) << status;
    for (long status : {200L, 206L, 301L, 400L, 403L, 404L, 407L, 409L, 428L, 430L, 499L, 600L})
        EXPECT_FALSE(HLVModelDownloadPolicy::isRetryableHTTPStatus(status)) << status;
}

TEST(DownloadErrorTest, ServiceErrorsCarryTheirDescriptions) {
    struct Row {
        DownloadServiceErrorCode code;
        const char* description;
    };
    const Row rows[] = {{DownloadServiceErrorCode::invalidRequest, "Invalid download request"},
                        {DownloadServiceErrorCode::identifierMismatch, "Download identifier mismatch"},
                        {DownloadServiceErrorCode::failed, "Download failed"},
                        {DownloadServiceErrorCode::integrityFailed, "Integrity verification failed"},
                        {DownloadServiceErrorCode::unavailable, "Download unavailable"}};
    for (const auto& row : rows) {
        const auto error = downloadServiceError(row.code);
        EXPECT_EQ(error.domain, "app.halvane.download");
        EXPECT_EQ(error.code, static_cast<long long>(row.code));
        EXPECT_EQ(error.localizedDescription, row.description);
        // Without the second argument no retry key is stored, which is why the same failed code is
        // retryable in one row of the table above and not in another.
        EXPECT_TRUE(error.userInfo.empty());
    }
    // A reason follows the description in brackets.
    const std::string reason = std::string("the server answered HTTP ") + std::to_string(404);
    EXPECT_EQ(downloadServiceError(DownloadServiceErrorCode::failed, false, reason).localizedDescription,
              "Download failed (the server answered HTTP 404)");
}

// Every error the transfer engine makes from a bare code is described by what went wrong.
TEST(DownloadErrorTest, TransportErrorsNameTheirReason) {
    const std::pair<long long, const char*> rows[] = {
        {URLErrorCode::timedOut, "The request timed out."},
        {URLErrorCode::cannotFindHost, "A server with the specified hostname could not be found."},
        {URLErrorCode::httpTooManyRedirects, "There were too many redirects."},
        {URLErrorCode::secureConnectionFailed, "A TLS error caused the secure connection to fail."},
        {URLErrorCode::serverCertificateUntrusted, "The certificate for this server is invalid."},
    };
    for (const auto& [code, text] : rows)
        EXPECT_EQ(describe(urlError(code)), text) << code;
}

} // namespace
} // namespace hlv
