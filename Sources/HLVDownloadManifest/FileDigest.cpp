/*
 * Computes a file's SHA-256 with OpenSSL, one chunk at a time, and returns either the hexadecimal
 * text or an errno value. sha256OfFile() only opens and closes the file around
 * sha256OfDescriptor(), which does the reading.
 */
#include "HLVDownloadManifest/FileDigest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace hlv {

std::variant<std::string, int> sha256OfDescriptor(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Any failure to set up the digest is reported as ENOMEM, since there is no errno to pass on.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return ENOMEM;
    std::vector<unsigned char> chunk(kDigestChunkBytes);
    for (;;) {
        const ssize_t count = ::read(fd, chunk.data(), chunk.size());
        if (count == 0)
            break;
        if (count < 0) {
            // A signal interrupted the read before it delivered anything, so repeating it loses no
            // bytes.
            if (errno == EINTR)
                continue;
            return errno;
        }
        EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(count));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xaf becomes "a", then "f".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::variant<std::string, int> sha256OfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // An error is already stored in the result here, so close() cannot overwrite its errno.
    auto result = sha256OfDescriptor(fd);
    ::close(fd);
    return result;
}

} // namespace hlv
