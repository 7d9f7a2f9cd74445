// sign-update: makes an Ed25519 key pair and signs update feeds and archives.
//   sign-update generate-keys PRIVATE-KEY-FILE   writes the private key (0600), prints the public key
//   sign-update sign PRIVATE-KEY-FILE FILE        prints FILE's detached signature (base64)
//   sign-update verify PUBLIC-KEY FILE SIGNATURE  exits 0 when the signature verifies
// Signatures are plain Ed25519 over the file's exact bytes (what the app verifies). The file is
// read in chunks, never held in memory: archives may be larger than the memory of the signer.
// Ed25519 needs the message twice, so the file is read twice; a file that changes between the
// two reads would give a signature whose nonce another signature shares, which gives away the
// private key. Each read's digest is compared and nothing is signed unless they agree.
#include "HLVPlatform/Util/RegularFile.h"

#include <sodium.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kMaxKeyFileBytes = 4096;

std::string toBase64(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<std::vector<unsigned char>> fromBase64(const std::string& text, std::size_t expected) {
    std::vector<unsigned char> out(expected);
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.c_str(), text.size(), "\n", &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != expected)
        return std::nullopt;
    return out;
}

// Only a regular file is read: a device (/dev/zero) or a pipe never ends, and opening a pipe
// without a writer would wait for ever. -1 with errno set otherwise (EINVAL for a file that is not
// a regular one).
int openRegular(const char* path) {
    return hlv::openRegularFileAt(AT_FDCWD, path, O_RDONLY);
}

void reportUnopened(const char* path) {
    if (errno == EINVAL)
        std::fprintf(stderr, "sign-update: %s is not a regular file\n", path);
    else
        std::perror(path);
}

std::optional<std::string> readKeyFile(const char* path) {
    const int fd = openRegular(path);
    if (fd < 0)
        return std::nullopt;
    std::string text(kMaxKeyFileBytes + 1, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t got = ::read(fd, text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                have = text.size(); // unreadable: no key
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (have > kMaxKeyFileBytes)
        return std::nullopt;
    text.resize(have);
    return text;
}

// Feeds the file's bytes to `consume` chunk by chunk; false (errno set) when it cannot be read.
bool readChunks(int fd, const std::function<void(const unsigned char*, std::size_t)>& consume) {
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return false;
    std::vector<unsigned char> buffer(kChunk);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        consume(buffer.data(), static_cast<std::size_t>(got));
    }
}

using FileDigest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// SHA-512 of `prefix` followed by the file's bytes, reduced to a scalar; `fileDigest` receives a
// digest of the file's bytes alone, to tell whether two reads saw the same file.
bool hashToScalar(int fd, const unsigned char* prefix, std::size_t prefixSize, unsigned char scalar[32],
                  FileDigest& fileDigest) {
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, prefix, prefixSize);
    crypto_generichash_state fileState;
    crypto_generichash_init(&fileState, nullptr, 0, fileDigest.size());
    if (!readChunks(fd, [&](const unsigned char* data, std::size_t size) {
            crypto_hash_sha512_update(&state, data, size);
            crypto_generichash_update(&fileState, data, size);
        }))
        return false;
    crypto_generichash_final(&fileState, fileDigest.data(), fileDigest.size());
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&state, digest);
    crypto_core_ed25519_scalar_reduce(scalar, digest);
    sodium_memzero(digest, sizeof digest);
    return true;
}

enum class SignOutcome { Signed, Unreadable, Changed };

// Ed25519 as crypto_sign_detached computes it, with the message read twice from the file instead
// of from memory: r = H(prefix | M), R = rB, k = H(R | A | M), S = r + k·a.
SignOutcome signFile(int fd, const unsigned char secretKey[crypto_sign_SECRETKEYBYTES],
                     unsigned char signature[crypto_sign_BYTES]) {
    unsigned char expanded[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(expanded, secretKey, 32);
    unsigned char nonce[32];
    FileDigest firstRead{}, secondRead{};
    bool ok = hashToScalar(fd, expanded + 32, 32, nonce, firstRead);
    if (ok)
        ok = crypto_scalarmult_ed25519_base_noclamp(signature, nonce) == 0;
    unsigned char challenge[32];
    if (ok) {
        std::memcpy(signature + 32, secretKey + 32, 32); // R | A
        ok = hashToScalar(fd, signature, 64, challenge, secondRead);
    }
    const bool changed = ok && sodium_memcmp(firstRead.data(), secondRead.data(), firstRead.size()) != 0;
    if (ok && !changed) {
        unsigned char wide[64] = {};
        std::memcpy(wide, expanded, 32);
        wide[0] &= 248;
        wide[31] &= 127;
        wide[31] |= 64;
        unsigned char a[32];
        crypto_core_ed25519_scalar_reduce(a, wide);
        unsigned char product[32];
        crypto_core_ed25519_scalar_mul(product, challenge, a);
        crypto_core_ed25519_scalar_add(signature + 32, product, nonce);
        sodium_memzero(wide, sizeof wide);
        sodium_memzero(a, sizeof a);
    }
    sodium_memzero(expanded, sizeof expanded);
    sodium_memzero(nonce, sizeof nonce);
    if (!ok || changed)
        sodium_memzero(signature, crypto_sign_BYTES);
    return !ok ? SignOutcome::Unreadable : changed ? SignOutcome::Changed : SignOutcome::Signed;
}

// Standard output must take the whole line: a signature or key lost on a full disk is a failure.
bool printLine(const std::string& text) {
    const std::string line = text + "\n";
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
}

int usage() {
    std::fprintf(stderr, "usage: sign-update generate-keys PRIVATE-KEY-FILE\n"
                         "       sign-update sign PRIVATE-KEY-FILE FILE\n"
                         "       sign-update verify PUBLIC-KEY FILE SIGNATURE\n");
    return 2;
}

int generateKeys(const char* privatePath) {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    // Never overwrite an existing key; readable by the owner only.
    const int fd = ::open(privatePath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(privatePath);
        return 1;
    }
    const std::string secret = toBase64(secretKey, sizeof secretKey) + "\n";
    sodium_memzero(secretKey, sizeof secretKey);
    const bool written = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
    const bool synced = ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || !synced) {
        std::fprintf(stderr, "sign-update: cannot write %s\n", privatePath);
        ::unlink(privatePath);
        return 1;
    }
    if (!printLine(toBase64(publicKey, sizeof publicKey))) {
        // A private key whose public half nobody saw is of no use; a retry must find no file.
        std::fprintf(stderr, "sign-update: cannot write the public key: %s\n", std::strerror(errno));
        ::unlink(privatePath);
        return 1;
    }
    return 0;
}

int sign(const char* privatePath, const char* filePath) {
    const auto secretText = readKeyFile(privatePath);
    auto secret = secretText ? fromBase64(*secretText, crypto_sign_SECRETKEYBYTES) : std::nullopt;
    if (!secret) {
        std::fprintf(stderr, "sign-update: %s is no private key of ours\n", privatePath);
        return 1;
    }
    const int fd = openRegular(filePath);
    if (fd < 0) {
        reportUnopened(filePath);
        sodium_memzero(secret->data(), secret->size());
        return 1;
    }
    unsigned char signature[crypto_sign_BYTES];
    const SignOutcome outcome = signFile(fd, secret->data(), signature);
    const int readError = errno;
    sodium_memzero(secret->data(), secret->size());
    ::close(fd);
    if (outcome == SignOutcome::Unreadable) {
        std::fprintf(stderr, "sign-update: cannot read %s: %s\n", filePath, std::strerror(readError));
        return 1;
    }
    if (outcome == SignOutcome::Changed) {
        std::fprintf(stderr,
                     "sign-update: %s changed while it was being signed; nothing was signed. "
                     "Sign it again once nothing writes to it.\n",
                     filePath);
        return 1;
    }
    if (!printLine(toBase64(signature, sizeof signature))) {
        std::fprintf(stderr, "sign-update: cannot write the signature: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

int verify(const char* publicText, const char* filePath, const char* signatureText) {
    const auto key = fromBase64(publicText, crypto_sign_PUBLICKEYBYTES);
    const auto signature = fromBase64(signatureText, crypto_sign_BYTES);
    if (!key || !signature)
        return 1;
    // The file is mapped, not read into memory: its pages come and go with the page cache.
    const int fd = openRegular(filePath);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        reportUnopened(filePath);
        if (fd >= 0)
            ::close(fd);
        return 1;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    static const unsigned char empty = 0;
    const unsigned char* bytes = &empty;
    void* mapped = nullptr;
    if (size > 0) {
        mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            std::perror(filePath);
            ::close(fd);
            return 1;
        }
        bytes = static_cast<const unsigned char*>(mapped);
    }
    const bool verified = crypto_sign_verify_detached(signature->data(), bytes, size, key->data()) == 0;
    if (mapped)
        ::munmap(mapped, size);
    ::close(fd);
    return verified ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0)
        return 1;
    if (argc == 3 && std::strcmp(argv[1], "generate-keys") == 0)
        return generateKeys(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "sign") == 0)
        return sign(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "verify") == 0)
        return verify(argv[2], argv[3], argv[4]);
    return usage();
}
