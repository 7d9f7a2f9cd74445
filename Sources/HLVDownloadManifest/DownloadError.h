#pragma once

#include <map>
#include <string>
#include <variant>

namespace hlv {

// An error as the download code passes it around and over the service connection: a domain, a
// code, a description and user information. Values keep their type, so a Boolean true and the
// text "true" are told apart.
struct DownloadError {
    using InfoValue = std::variant<bool, long long, double, std::string>;

    std::string domain;
    long long code = 0;
    std::string localizedDescription;
    std::map<std::string, InfoValue> userInfo;

    bool operator==(const DownloadError&) const = default;
};

namespace ErrorDomain {
inline constexpr const char* url = "NSURLErrorDomain";
inline constexpr const char* cocoa = "NSCocoaErrorDomain";
inline constexpr const char* posix = "NSPOSIXErrorDomain";
inline constexpr const char* downloadService = "app.halvane.download";
// The error a cancelled task ends with.
inline constexpr const char* cancellation = "HLVCancellation";
} // namespace ErrorDomain

namespace URLErrorCode {
inline constexpr long long cancelled = -999;
inline constexpr long long badURL = -1000;
inline constexpr long long timedOut = -1001;
inline constexpr long long unsupportedURL = -1002;
inline constexpr long long cannotFindHost = -1003;
inline constexpr long long cannotConnectToHost = -1004;
inline constexpr long long networkConnectionLost = -1005;
inline constexpr long long dnsLookupFailed = -1006;
inline constexpr long long httpTooManyRedirects = -1007;
inline constexpr long long resourceUnavailable = -1008;
inline constexpr long long notConnectedToInternet = -1009;
inline constexpr long long badServerResponse = -1011;
inline constexpr long long backgroundSessionWasDisconnected = -997;
inline constexpr long long secureConnectionFailed = -1200;
inline constexpr long long serverCertificateUntrusted = -1202;
} // namespace URLErrorCode

namespace CocoaErrorCode {
inline constexpr long long fileReadCorruptFile = 259;
inline constexpr long long fileWriteUnknown = 512;
} // namespace CocoaErrorCode

// The download service's own errors.
enum class DownloadServiceErrorCode : long long {
    invalidRequest = 1,
    identifierMismatch = 2,
    failed = 3,
    integrityFailed = 4,
    unavailable = 5,
};

DownloadError urlError(long long code);
DownloadError cocoaError(long long code);
DownloadError posixError(int errnoValue);
DownloadError cancellationError();
// With the service's description for the code, followed by `reason` in brackets when there is one.
DownloadError downloadServiceError(DownloadServiceErrorCode code, bool retryableHTTPResponse = false,
                                   const std::string& reason = {});

bool isCancellation(const DownloadError& error);

// The error's description as the user sees it: its own, or for an error made from a bare code
// the platform's words for that code.
std::string describe(const DownloadError& error);

} // namespace hlv
