/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. The static helpers each build a
 * temporary hasher, feed it and finish it; the path version opens the file and hands it to the
 * descriptor version, which relies on addFile for the reading. Failures to read travel back as
 * errno values in place of the digest.
 */
#include "HLVDownloadManifest/Sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <vector>

namespace hlv {

void Sha256::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
    // Only allocation can fail here.
    if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::add(const void* data, std::size_t size) {
    if (size > 0)
        EVP_DigestUpdate(m_context.get(), data, size);
}

// After a non-zero result the chunks already read remain in the digest state, so finish() would
// then describe only part of the file.
int Sha256::addFile(int fd, std::int64_t count, const std::atomic<bool>* abandoned) {
    std::vector<char> chunk(kFileChunkBytes);
    std::int64_t offset = 0;
    while (count < 0 || offset < count) {
        if (abandoned && *abandoned)
            return ECANCELED;
        // A count of 2,500,000 asks for 1,048,576 bytes twice and then 402,848; a short read just
        // leaves more for the next round.
        const auto wanted = count < 0 ? chunk.size()
                                      : static_cast<std::size_t>(std::min<std::int64_t>(
                                            count - offset, static_cast<std::int64_t>(chunk.size())));
        // pread leaves the descriptor's own file position untouched.
        const ssize_t n = ::pread(fd, chunk.data(), wanted, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return count < 0 ? 0 : EIO; // shorter than announced
        add(chunk.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    return 0;
}

std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context.get(), digest, &length);
    // A finalized context takes no more data until it is initialised again.
    EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first, so 0xAF becomes "af".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string Sha256::of(std::string_view bytes) {
    Sha256 hasher;
    hasher.add(bytes);
    return hasher.finish();
}

std::variant<std::string, int> Sha256::ofDescriptor(int fd) {
    try {
        Sha256 hasher;
        if (const int error = hasher.addFile(fd))
            return error;
        return hasher.finish();
    } catch (const std::bad_alloc&) {
        // Running out of memory for the state or the chunk buffer becomes an error code like a
        // failed read, so ofFile still reaches its close.
        return ENOMEM;
    }
}

std::variant<std::string, int> Sha256::ofFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    auto result = ofDescriptor(fd);
    ::close(fd);
    return result;
}

} // namespace hlv
