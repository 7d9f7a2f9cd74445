// sign-update: makes an Ed25519 key pair and signs update feeds and archives.
//   sign-update generate-keys PRIVATE-KEY-FILE   writes the private key (0600), prints the public key
//   sign-update sign PRIVATE-KEY-FILE FILE        prints FILE's detached signature (base64)
//   sign-update verify PUBLIC-KEY FILE SIGNATURE  exits 0 when the signature verifies
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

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

std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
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
    if (::fsync(fd) != 0 || ::close(fd) != 0 || !written) {
        std::fprintf(stderr, "cannot write %s\n", privatePath);
        return 1;
    }
    std::printf("%s\n", toBase64(publicKey, sizeof publicKey).c_str());
    return 0;
}

int sign(const char* privatePath, const char* filePath) {
    const auto secretText = readFile(privatePath);
    const auto secret = secretText ? fromBase64(*secretText, crypto_sign_SECRETKEYBYTES) : std::nullopt;
    if (!secret) {
        std::fprintf(stderr, "%s is no private key of ours\n", privatePath);
        return 1;
    }
    const auto data = readFile(filePath);
    if (!data) {
        std::perror(filePath);
        return 1;
    }
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data->data()), data->size(),
                         secret->data());
    std::printf("%s\n", toBase64(signature, sizeof signature).c_str());
    return 0;
}

int verify(const char* publicText, const char* filePath, const char* signatureText) {
    const auto key = fromBase64(publicText, crypto_sign_PUBLICKEYBYTES);
    const auto signature = fromBase64(signatureText, crypto_sign_BYTES);
    const auto data = readFile(filePath);
    if (!key || !signature || !data)
        return 1;
    return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(data->data()),
                                       data->size(), key->data()) == 0
               ? 0
               : 1;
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
