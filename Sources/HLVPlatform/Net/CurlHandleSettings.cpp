#include "HLVPlatform/Net/CurlHandleSettings.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace hlv {

namespace {

// Adds the extra authorities to the store libcurl has already filled with the system's.
CURLcode addAuthorities(CURL*, void* context, void* settings) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    int added = 0;
    for (const std::string& pem :
         static_cast<const CurlHandleSettings*>(settings)->extraCertificateAuthorities) {
        const std::unique_ptr<BIO, decltype(&BIO_free)> text(
            BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
        while (text) {
            X509* certificate = PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr);
            if (!certificate)
                break;
            if (X509_STORE_add_cert(store, certificate) == 1)
                ++added;
            X509_free(certificate);
        }
    }
    // The end of each text leaves a "no start line" behind; it is not a failure of this handshake.
    ERR_clear_error();
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

long wholeSeconds(std::chrono::seconds seconds) {
    return static_cast<long>(std::max<std::chrono::seconds::rep>(seconds.count(), 0));
}

} // namespace

CURLcode CurlHandleSettings::apply(CURL* handle, const std::string& url) const {
    const char* schemeList = schemes == Schemes::httpsOnly ? "https" : "http,https";
    const auto set = [handle](CURLoption option, auto value) {
        return curl_easy_setopt(handle, option, value);
    };
    CURLcode code = CURLE_OK;
    const auto step = [&code](CURLcode result) {
        if (code == CURLE_OK)
            code = result;
    };
    step(set(CURLOPT_URL, url.c_str()));
    // Threads of ours must never see a signal of libcurl's.
    step(set(CURLOPT_NOSIGNAL, 1L));
    step(set(CURLOPT_USERAGENT, userAgent.c_str()));
    step(set(CURLOPT_PROTOCOLS_STR, schemeList));
    step(set(CURLOPT_REDIR_PROTOCOLS_STR, schemeList));
    step(set(CURLOPT_FOLLOWLOCATION, 1L));
    step(set(CURLOPT_MAXREDIRS, maximumRedirects));
    step(set(CURLOPT_SSL_VERIFYPEER, 1L));
    step(set(CURLOPT_SSL_VERIFYHOST, 2L));
    step(set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count())));
    if (idleTimeout.count() > 0) {
        // Less than a byte a second over the whole window: nothing arrives.
        step(set(CURLOPT_LOW_SPEED_LIMIT, 1L));
        step(set(CURLOPT_LOW_SPEED_TIME, wholeSeconds(idleTimeout)));
    }
    if (totalTimeout.count() > 0)
        step(set(CURLOPT_TIMEOUT, wholeSeconds(totalTimeout)));
    if (!extraCertificateAuthorities.empty()) {
        step(set(CURLOPT_SSL_CTX_FUNCTION, &addAuthorities));
        step(set(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(this)));
    }
    return code;
}

} // namespace hlv
