#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <vector>

namespace hlv {

// How every libcurl handle of ours is set up: who we say we are, which schemes we speak, how
// many redirects we follow, how long we wait, and whom we trust besides the system. Peer and
// host verification are always on.
struct CurlHandleSettings {
    enum class Schemes {
        httpOrHttps,
        httpsOnly, // the address and every redirect
    };

    std::string userAgent;
    Schemes schemes = Schemes::httpsOnly;
    long maximumRedirects = 10;
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(60);
    // A transfer that receives nothing for this long fails; zero: no such limit.
    std::chrono::seconds idleTimeout{0};
    // The whole transfer's limit; zero: none.
    std::chrono::seconds totalTimeout{0};
    // Trusted besides the system's authorities, as PEM text (the tests' loopback server).
    std::vector<std::string> extraCertificateAuthorities;

    // Sets the address and these options on `handle`; the first option that cannot be set is
    // returned. The handle refers to these settings until it is cleaned up: they must outlive it.
    CURLcode apply(CURL* handle, const std::string& url) const;
};

} // namespace hlv
