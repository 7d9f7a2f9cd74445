#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

struct evp_md_ctx_st;

namespace hlv {

// SHA-256, fed piece by piece. The app, the download service and the tools all hash through
// this one; BackgroundSha256 runs one on a thread of its own.
class Sha256 {
public:
    // Files are read this many bytes at a time, so none is ever held in memory whole.
    static constexpr std::size_t kFileChunkBytes = 1'048'576;

    // Throws std::bad_alloc when there is no memory for the digest's state.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;

    void add(const void* data, std::size_t size);
    void add(std::string_view bytes) { add(bytes.data(), bytes.size()); }
    // Adds the first `count` bytes of the file open at `fd` (read with pread from its start),
    // or, with a negative count, everything up to its end. 0, the errno of a failed read, EIO
    // when the file is shorter than `count`, or ECANCELED once `abandoned` is set (checked
    // before each chunk).
    int addFile(int fd, std::int64_t count = -1, const std::atomic<bool>* abandoned = nullptr);
    // The digest as 64 lower-case hexadecimal characters; the hasher starts over afterwards.
    std::string finish();

    // The digest of `bytes`.
    static std::string of(std::string_view bytes);
    // The digest of the whole file open at `fd`, or the errno of the failed read.
    static std::variant<std::string, int> ofDescriptor(int fd);
    // The same for the file at `path` (opened read-only and closed again).
    static std::variant<std::string, int> ofFile(const std::string& path);

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> m_context;
};

} // namespace hlv
