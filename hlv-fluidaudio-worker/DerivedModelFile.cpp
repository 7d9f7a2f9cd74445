#include "DerivedModelFile.h"

#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hlv::speech {

namespace {

using Json = nlohmann::json;

std::string hex(const unsigned char* bytes, unsigned length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string sha256OfText(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr))
        return {};
    return hex(digest, length);
}

std::string fileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stem(const std::string& source) {
    std::string name = fileName(source);
    const std::string onnx = ".onnx";
    if (name.size() > onnx.size() && name.compare(name.size() - onnx.size(), onnx.size(), onnx) == 0)
        name.resize(name.size() - onnx.size());
    return name;
}

// A regular file of the folder as it is, not what a symbolic link in its place points to; -1
// for anything else.
int64_t fileSize(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return int64_t(info.st_size);
}

// Opens a regular file for reading, with its size; a FIFO, a device or (unless `followLinks`) a
// symbolic link is refused before anything is read from it. -1 when refused or missing.
int openRegular(const std::string& path, bool followLinks, int64_t* size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    *size = int64_t(info.st_size);
    return fd;
}

// SHA-256 of the first `size` bytes of an open file; empty when it holds fewer or cannot be read.
std::string sha256OfOpenFile(int fd, int64_t size) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || !EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr))
        return {};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<unsigned char> buffer(size_t(1) << 20);
    int64_t offset = 0;
    while (offset < size) {
        const ssize_t n = ::pread(fd, buffer.data(),
                                  size_t(std::min<int64_t>(int64_t(buffer.size()), size - offset)), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !EVP_DigestUpdate(context.get(), buffer.data(), size_t(n)))
            return {};
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!EVP_DigestFinal_ex(context.get(), digest, &length))
        return {};
    return hex(digest, length);
}

// SHA-256 of a regular file (see openRegular); empty for anything else.
std::string sha256OfRegular(const std::string& path, bool followLinks) {
    int64_t size = 0;
    const int fd = openRegular(path, followLinks, &size);
    if (fd < 0)
        return {};
    std::string digest = sha256OfOpenFile(fd, size);
    ::close(fd);
    return digest;
}

// A file of the folder is never reached through a link.
std::string sha256OfCopyFile(const std::string& path) {
    return sha256OfRegular(path, false);
}

// Bytes free to this process on the folder's file system; -1 when unknown.
int64_t freeBytes(const std::string& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return -1;
    return int64_t(info.f_bavail) * int64_t(info.f_frsize);
}

bool makeFolder(const std::string& folder) {
    if (folder.empty())
        return false;
    for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1))
        ::mkdir(folder.substr(0, slash).c_str(), 0700);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Serialises preparation between workers of the same folder; released on every way out. Waits
// at most a bound for another worker; a lock file that cannot be opened at all (a read-only
// folder) leaves preparation unlocked, as nothing can be written there anyway.
class FolderLock {
public:
    FolderLock(const std::string& folder, std::chrono::milliseconds wait) {
        const std::string path = folder + "/.lock";
        // Anything but a regular file in its place (a FIFO, a link) is replaced.
        for (int attempt = 0; attempt < 2 && m_fd < 0; ++attempt) {
            m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
            struct stat info {};
            if (m_fd >= 0 && ::fstat(m_fd, &info) == 0 && S_ISREG(info.st_mode))
                break;
            if (m_fd >= 0 || errno == ELOOP)
                ::unlink(path.c_str());
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
        }
        if (m_fd < 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
                m_busy = errno == EWOULDBLOCK;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~FolderLock() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Another worker kept the folder past the bound.
    bool busy() const { return m_busy; }

private:
    int m_fd = -1;
    bool m_busy = false;
};

bool writeFileSynced(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += size_t(n);
    }
    const bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

bool syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

struct Record {
    std::string sourceSha256, environment, sha256, weightsSha256;
    int64_t bytes = -1, weightsBytes = -1;
};

// A record (or a failure note) is a few hundred bytes.
constexpr int64_t kMaxRecordBytes = 64 * 1024;

std::optional<Json> readJson(const std::string& path) {
    int64_t size = 0;
    const int fd = openRegular(path, false, &size);
    if (fd < 0)
        return std::nullopt;
    std::string text(size_t(std::clamp<int64_t>(size, 0, kMaxRecordBytes)), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    ::close(fd);
    if (size > kMaxRecordBytes || done != text.size())
        return std::nullopt;
    Json json = Json::parse(text, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    return json;
}

std::optional<Record> readRecord(const std::string& path) {
    const auto read = readJson(path);
    if (!read)
        return std::nullopt;
    const Json& json = *read;
    Record record;
    const auto text_of = [&](const char* key) {
        const auto it = json.find(key);
        return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    record.sourceSha256 = text_of("source_sha256");
    record.environment = text_of("environment");
    record.sha256 = text_of("sha256");
    record.weightsSha256 = text_of("weights_sha256");
    const auto number_of = [&](const char* key) {
        const auto it = json.find(key);
        return it != json.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t(-1);
    };
    record.bytes = number_of("bytes");
    record.weightsBytes = number_of("weights_bytes");
    return record;
}

// Removes what earlier versions of the model file left: their copies, records and half-built
// copies, all named after the same model file.
void removeOtherVersions(const std::string& folder, const std::string& modelStem, const std::string& keep) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> doomed;
    const std::string prefix = modelStem + ".";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (name == keep + DerivedModelFile::kExtension ||
            name == keep + DerivedModelFile::kRecordExtension ||
            name == keep + DerivedModelFile::kWeightsExtension ||
            name == keep + DerivedModelFile::kFailureExtension)
            continue;
        doomed.push_back(folder + "/" + name);
    }
    ::closedir(dir);
    for (const std::string& path : doomed)
        ::unlink(path.c_str());
}

// The one finished copy of the model file in the folder, if there is exactly one.
std::string findCopy(const std::string& folder, const std::string& modelStem) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return {};
    std::vector<std::string> found;
    const std::string prefix = modelStem + ".";
    const std::string extension = DerivedModelFile::kExtension;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > prefix.size() + extension.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0 &&
            name.find(".tmp-") == std::string::npos)
            found.push_back(folder + "/" + name);
    }
    ::closedir(dir);
    return found.size() == 1 ? found.front() : std::string();
}

bool createEmptyFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 && ::close(fd) == 0;
}

// The part of a copy's file names before its extension.
std::string baseOf(const std::string& graph) {
    const std::string extension = DerivedModelFile::kExtension;
    return graph.substr(0, graph.size() - extension.size());
}

// Notes beside the model's copy why its conversion (or the copy's load) failed, with the room the
// folder had once what it left was removed: the next start tries again only with more room.
void noteFailure(const std::string& base, const std::string& sourceSha256, const std::string& environment,
                 const std::string& reason) {
    Json note;
    note["source_sha256"] = sourceSha256;
    note["environment"] = environment;
    note["reason"] = reason;
    note["free_bytes"] = freeBytes(base.substr(0, base.rfind('/')));
    const std::string path = base + DerivedModelFile::kFailureExtension;
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    if (!writeFileSynced(temporary, note.dump()) || ::rename(temporary.c_str(), path.c_str()) != 0)
        ::unlink(temporary.c_str());
}

// Why the conversion is not to be tried now: an earlier one of the same model in the same
// environment failed, and the folder has not gained room for a copy (`needed`) since.
std::optional<std::string> earlierFailure(const std::string& base, const std::string& sourceSha256,
                                          const std::string& environment, int64_t needed) {
    const auto note = readJson(base + DerivedModelFile::kFailureExtension);
    if (!note || note->value("source_sha256", "") != sourceSha256 ||
        note->value("environment", "") != environment)
        return std::nullopt;
    const auto freeThen = note->find("free_bytes");
    if (freeThen == note->end() || !freeThen->is_number_integer() ||
        freeBytes(base.substr(0, base.rfind('/'))) >= freeThen->get<int64_t>() + needed)
        return std::nullopt;
    const auto reason = note->find("reason");
    return reason != note->end() && reason->is_string() ? reason->get<std::string>() : std::string("unknown");
}

} // namespace

std::string DerivedModelFile::sha256OfFile(const std::string& path) {
    return sha256OfRegular(path, true);
}

std::string DerivedModelFile::weightsOf(const std::string& graph) {
    return baseOf(graph) + kWeightsExtension;
}

std::string DerivedModelFile::baseName(const std::string& source, const std::string& sourceSha256) {
    return stem(source) + "." + sourceSha256.substr(0, 16);
}

std::string DerivedModelFile::environmentSignature() {
    std::string flags;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.compare(0, 5, "flags") == 0) {
            flags = line;
            break;
        }
    return std::string("onnxruntime ") + Ort::GetVersionString() + "; cpu " +
           sha256OfText(flags).substr(0, 16);
}

DerivedModelFile::Prepared DerivedModelFile::prepare(const std::string& source, const std::string& folder,
                                                     const Builder& build,
                                                     std::chrono::milliseconds lockWait) {
    Prepared out;
    if (!makeFolder(folder)) {
        out.error = "cannot create " + folder;
        return out;
    }
    const FolderLock lock(folder, lockWait);
    if (lock.busy()) {
        out.error = "another worker kept " + folder + " for more than " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lockWait).count()) + " s";
        return out;
    }

    // 1. The model as it is now. The copy found beside it is hashed at the same time on a second
    //    thread: the digests are the better part of a warm start. Its weights are held against
    //    writers before they are read, so what is verified is what the runtime will map.
    const std::string modelStem = stem(source);
    const std::string candidate = findCopy(folder, modelStem);
    struct Checked {
        std::string graphSha256, weightsSha256;
        std::unique_ptr<ReadLease> lease;
        std::string leaseError;
    };
    const auto check = [](const std::string& graph) {
        Checked out;
        out.graphSha256 = sha256OfCopyFile(graph);
        out.lease = ReadLease::take(DerivedModelFile::weightsOf(graph), &out.leaseError);
        struct stat info {};
        if (out.lease && ::fstat(out.lease->fd(), &info) == 0)
            out.weightsSha256 = sha256OfOpenFile(out.lease->fd(), int64_t(info.st_size));
        return out;
    };
    std::future<Checked> candidateCheck;
    if (!candidate.empty())
        candidateCheck = std::async(std::launch::async, check, candidate);
    const std::string sourceHash = sha256OfFile(source);
    Checked checked = candidateCheck.valid() ? candidateCheck.get() : Checked();
    if (sourceHash.empty()) {
        out.error = "cannot read " + fileName(source);
        return out;
    }
    const std::string base = baseName(source, sourceHash);
    const std::string path = folder + "/" + base + kExtension;
    const std::string recordPath = folder + "/" + base + kRecordExtension;
    const std::string weightsName = base + kWeightsExtension;
    const std::string weightsPath = folder + "/" + weightsName;
    const std::string environment = environmentSignature();
    if (candidate != path)
        checked = check(path);

    // 2. The copy counts only when its record names this model, this environment, and the sizes
    //    and digests of the copy's graph and weights.
    const auto existing = readRecord(recordPath);
    const bool graphMatches = existing && existing->sourceSha256 == sourceHash &&
                              existing->environment == environment && existing->bytes == fileSize(path) &&
                              existing->bytes > 0 && !checked.graphSha256.empty() &&
                              existing->sha256 == checked.graphSha256 && existing->weightsBytes >= 0 &&
                              existing->weightsBytes == fileSize(weightsPath);
    if (graphMatches && checked.lease && !checked.weightsSha256.empty() &&
        existing->weightsSha256 == checked.weightsSha256) {
        removeOtherVersions(folder, modelStem, base);
        out.path = path;
        out.weightsLease = std::move(checked.lease);
        return out;
    }
    if (graphMatches && !checked.lease) {
        // A copy that may be right but cannot be held is neither used nor written over.
        out.error = "cannot hold " + weightsName + " against changes: " + checked.leaseError;
        return out;
    }
    checked.lease.reset();

    // 3. Rebuilt, unless the same conversion failed before and nothing has changed since. What
    //    other versions of the model left goes first: the new copy may need its room. The copy is
    //    about the model's size.
    struct stat sourceInfo {};
    const int64_t needed = ::stat(source.c_str(), &sourceInfo) == 0 ? int64_t(sourceInfo.st_size) * 9 / 8 : 0;
    if (const auto failure = earlierFailure(folder + "/" + base, sourceHash, environment, needed)) {
        out.error = "not converting " + fileName(source) + " again, it failed before: " + *failure;
        return out;
    }
    removeOtherVersions(folder, modelStem, base);
    // The graph under a temporary name; the record goes in place last, so a crash in between
    // leaves a copy without a record, which is never used. The graph names its weights file, so
    // that one is written under its own name: the old one is unlinked first, and a worker still
    // running from it keeps what it mapped.
    ::unlink(recordPath.c_str());
    ::unlink(weightsPath.c_str());
    const std::string temporary = folder + "/" + base + ".tmp-" + std::to_string(::getpid()) + kExtension;
    ::unlink(temporary.c_str());
    // A conversion that cannot fit is not started, so that it does not fill the disk at each start.
    if (const int64_t available = freeBytes(folder); available >= 0 && available < needed) {
        constexpr int64_t kMB = 1000 * 1000;
        out.error = "no room to convert " + fileName(source) + ": it needs " +
                    std::to_string((needed + kMB - 1) / kMB) + " MB, " + std::to_string(available / kMB) +
                    " MB are free";
        return out;
    }
    std::string error;
    if (!build(source, temporary, weightsName, &error)) {
        ::unlink(temporary.c_str());
        ::unlink(weightsPath.c_str());
        out.error = error.empty() ? "could not convert " + fileName(source) : error;
        noteFailure(folder + "/" + base, sourceHash, environment, out.error);
        return out;
    }
    // A graph whose weights are all small keeps them in itself and leaves no weights file.
    if (fileSize(weightsPath) < 0)
        createEmptyFile(weightsPath);
    std::string leaseError;
    auto lease = ReadLease::take(weightsPath, &leaseError);
    struct stat weightsInfo {};
    Json record;
    record["source_sha256"] = sourceHash;
    record["environment"] = environment;
    record["bytes"] = fileSize(temporary);
    record["sha256"] = sha256OfCopyFile(temporary);
    record["weights_bytes"] =
        lease && ::fstat(lease->fd(), &weightsInfo) == 0 ? int64_t(weightsInfo.st_size) : -1;
    record["weights_sha256"] =
        lease ? sha256OfOpenFile(lease->fd(), record["weights_bytes"].get<int64_t>()) : std::string();
    const std::string temporaryRecord = temporary + ".json";
    if (record["bytes"].get<int64_t>() <= 0 || record["sha256"].get<std::string>().empty() ||
        record["weights_bytes"].get<int64_t>() < 0 || record["weights_sha256"].get<std::string>().empty() ||
        !syncFile(weightsPath) || !syncFile(temporary) || ::rename(temporary.c_str(), path.c_str()) != 0 ||
        !writeFileSynced(temporaryRecord, record.dump()) ||
        ::rename(temporaryRecord.c_str(), recordPath.c_str()) != 0) {
        ::unlink(temporary.c_str());
        ::unlink(temporaryRecord.c_str());
        ::unlink(path.c_str());
        ::unlink(weightsPath.c_str());
        out.error = "cannot write the converted " + fileName(source) + (lease ? "" : ": " + leaseError);
        noteFailure(folder + "/" + base, sourceHash, environment, out.error);
        return out;
    }
    ::unlink((folder + "/" + base + kFailureExtension).c_str());
    out.path = path;
    out.weightsLease = std::move(lease);
    out.rebuilt = true;
    return out;
}

void DerivedModelFile::discard(const std::string& copy, const std::string& reason) {
    const std::string base = baseOf(copy);
    const auto record = readRecord(base + kRecordExtension);
    ::unlink((base + kRecordExtension).c_str());
    ::unlink(copy.c_str());
    ::unlink((base + kWeightsExtension).c_str());
    if (record)
        noteFailure(base, record->sourceSha256, record->environment, reason);
}

} // namespace hlv::speech
