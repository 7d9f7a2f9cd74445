/*
 * Builds the error values that the download code passes around, and turns them into text. The
 * makers differ in what they fill in: URL and Cocoa errors carry only a domain and a code, while
 * the others bring their own description. describe() relies on that, using the stored description
 * first and falling back to words chosen from the code. Retry information travels in userInfo,
 * where HLVModelDownloadPolicy looks for it.
 */
#include "HLVDownloadManifest/DownloadError.h"

#include "HLVDownloadManifest/HLVModelDownloadPolicy.h"

#include <cstring>

namespace hlv {

// The description stays empty on purpose of describe(), which picks a text by code only when there
// is none.
DownloadError urlError(long long code) {
    return DownloadError{ErrorDomain::url, code, {}, {}};
}

DownloadError cocoaError(long long code) {
    return DownloadError{ErrorDomain::cocoa, code, {}, {}};
}

DownloadError posixError(int errnoValue) {
    return DownloadError{ErrorDomain::posix, errnoValue, std::strerror(errnoValue), {}};
}

DownloadError cancellationError() {
    // isCancellation() recognises this error by its domain alone; the code 1 plays no part there.
    return DownloadError{ErrorDomain::cancellation, 1, "cancelled", {}};
}

DownloadError downloadServiceError(DownloadServiceErrorCode code, bool retryableHTTPResponse,
                                   const std::string& reason) {
    const char* description = "";
    switch (code) {
    case DownloadServiceErrorCode::invalidRequest:
        description = "Invalid download request";
        break;
    case DownloadServiceErrorCode::identifierMismatch:
        description = "Download identifier mismatch";
        break;
    case DownloadServiceErrorCode::failed:
        description = "Download failed";
        break;
    case DownloadServiceErrorCode::integrityFailed:
        description = "Integrity verification failed";
        break;
    case DownloadServiceErrorCode::unavailable:
        description = "Download unavailable";
        break;
    }
    std::string text = description;
    // For the code failed, the reason "HTTP 503" gives "Download failed (HTTP 503)"; an empty
    // reason leaves no brackets.
    if (!reason.empty())
        text += " (" + reason + ")";
    DownloadError error{ErrorDomain::downloadService, static_cast<long long>(code), std::move(text), {}};
    // The key is present only when the answer is yes. The value must be a Boolean, because
    // isRetryable() ignores any other type under this key.
    if (retryableHTTPResponse)
        error.userInfo[HLVModelDownloadPolicy::retryableHTTPResponseKey] = true;
    return error;
}

std::string describe(const DownloadError& error) {
    if (!error.localizedDescription.empty())
        return error.localizedDescription;
    if (error.domain == ErrorDomain::url) {
        switch (error.code) {
        case URLErrorCode::badURL:
            return "bad URL";
        case URLErrorCode::unsupportedURL:
            return "unsupported URL";
        case URLErrorCode::timedOut:
            return "The request timed out.";
        case URLErrorCode::cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case URLErrorCode::cannotConnectToHost:
            return "Could not connect to the server.";
        case URLErrorCode::networkConnectionLost:
            return "The network connection was lost.";
        case URLErrorCode::notConnectedToInternet:
            return "The Internet connection appears to be offline.";
        case URLErrorCode::httpTooManyRedirects:
            return "There were too many redirects.";
        case URLErrorCode::secureConnectionFailed:
            return "A TLS error caused the secure connection to fail.";
        case URLErrorCode::serverCertificateUntrusted:
            return "The certificate for this server is invalid.";
        // Codes without words of their own, such as dnsLookupFailed, go on to the general sentence
        // below.
        default:
            break;
        }
    }
    // cocoaError(512), for example, ends in "(NSCocoaErrorDomain error 512.)".
    return "The operation couldn\u2019t be completed. (" + error.domain + " error " +
           std::to_string(error.code) + ".)";
}

// Cancellation arrives in two forms, from a cancelled task and from a cancelled URL transfer, and
// callers need not tell them apart.
bool isCancellation(const DownloadError& error) {
    return error.domain == ErrorDomain::cancellation ||
           (error.domain == ErrorDomain::url && error.code == URLErrorCode::cancelled);
}

} // namespace hlv
