#include "DerivedModelFile.h"

#include "HLVDownloadManifest/Sha256.h"
#include "HLVPlatform/Util/RegularFile.h"

#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef HLV_WORKER_VERSION
#define HLV_WORKER_VERSION "unknown"
#endif

namespace hlv::speech {

namespace {

using Json = nlohmann::json;

std::string fileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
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
    const int fd = openRegularFileAt(AT_FDCWD, path.c_str(), O_RDONLY | (followLinks ? 0 : O_NOFOLLOW));
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) != 0) {
        ::close(fd);
        return -1;
    }
    *size = int64_t(info.st_size);
    return fd;
}

// SHA-256 of the first `size` bytes of an open file; empty when it holds fewer or cannot be read.
std::string sha256OfOpenFile(int fd, int64_t size) {
    try {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        Sha256 hasher;
        return hasher.addFile(fd, size) == 0 ? hasher.finish() : std::string();
    } catch (const std::bad_alloc&) {
        return {};
    }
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

// The names of one model version's copy in its folder.
struct CopyNames {
    CopyNames(const std::string& folder, const std::string& base)
        : base(folder + "/" + base), graph(this->base + DerivedModelFile::kExtension),
          record(this->base + DerivedModelFile::kRecordExtension),
          weightsName(base + DerivedModelFile::kWeightsExtension), weights(folder + "/" + weightsName),
          failure(this->base + DerivedModelFile::kFailureExtension) {}
    std::string base, graph, record, weightsName, weights, failure;
};

// Why a copy is missing, as its note keeps it: a conversion that ran out of room is tried again
// once the folder has room; one that failed otherwise, or a copy that did not load, only for
// another model, runtime, processor or worker.
constexpr const char* kForRoom = "room";

// Whether a conversion that failed ran out of room: its writer said so, or the folder could not
// hold the copy when it failed (`written` is what the conversion had written by then).
bool failedForRoom(const std::string& error, const std::string& folder, int64_t written, int64_t needed) {
    for (const int code : {ENOSPC, EDQUOT})
        if (error.find(std::strerror(code)) != std::string::npos)
            return true;
    const int64_t available = freeBytes(folder);
    return available >= 0 && available + std::max<int64_t>(written, 0) < needed;
}

// Notes beside the model's copy why its conversion (or the copy's load) failed; a failure for
// room notes the room a copy needs, the size the next start asks of the folder.
void noteFailure(const std::string& base, const std::string& sourceSha256, const std::string& environment,
                 const std::string& reason, const std::string& cause, int64_t needed) {
    Json note;
    note["source_sha256"] = sourceSha256;
    note["environment"] = environment;
    note["reason"] = reason;
    note["cause"] = cause;
    if (cause == kForRoom)
        note["needed_bytes"] = needed;
    const std::string path = base + DerivedModelFile::kFailureExtension;
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    if (!writeFileSynced(temporary, note.dump()) || ::rename(temporary.c_str(), path.c_str()) != 0)
        ::unlink(temporary.c_str());
}

// Why the conversion is not to be tried now: an earlier one of the same model in the same
// environment failed, and its cause still holds (for room: the folder has less than a copy needs).
std::optional<std::string> earlierFailure(const CopyNames& names, const std::string& sourceSha256,
                                          const std::string& environment, int64_t needed) {
    const auto note = readJson(names.failure);
    if (!note || note->value("source_sha256", "") != sourceSha256 ||
        note->value("environment", "") != environment)
        return std::nullopt;
    if (note->value("cause", "") == kForRoom) {
        const auto neededThen = note->find("needed_bytes");
        const int64_t wanted = neededThen != note->end() && neededThen->is_number_integer()
                                   ? std::max(neededThen->get<int64_t>(), needed)
                                   : needed;
        if (freeBytes(folderOf(names.base)) >= wanted)
            return std::nullopt;
    }
    const auto reason = note->find("reason");
    return reason != note->end() && reason->is_string() ? reason->get<std::string>() : std::string("unknown");
}

// What a copy's files hold now: the graph's digest, and the weights' digest read through a lease
// taken first, so that what is verified is what the runtime will map.
struct Checked {
    std::string graphSha256, weightsSha256;
    std::unique_ptr<ReadLease> lease;
    std::string leaseError;
};

Checked checkCopy(const std::string& graph) {
    Checked out;
    out.graphSha256 = sha256OfCopyFile(graph);
    out.lease = ReadLease::take(DerivedModelFile::weightsOf(graph), &out.leaseError);
    struct stat info {};
    if (out.lease && ::fstat(out.lease->fd(), &info) == 0)
        out.weightsSha256 = sha256OfOpenFile(out.lease->fd(), int64_t(info.st_size));
    return out;
}

// The model as it is now, and the copy of it that the folder holds. The copy found beside the
// model is hashed at the same time on a second thread: the digests are the better part of a warm
// start.
struct Examined {
    std::string sourceSha256;
    std::optional<CopyNames> names; // the copy the model as it is now would have
    Checked checked;                // of that copy
};

Examined examine(const std::string& source, const std::string& folder) {
    Examined out;
    const std::string candidate = findCopy(folder, stem(source));
    std::future<Checked> candidateCheck;
    if (!candidate.empty())
        candidateCheck = std::async(std::launch::async, &checkCopy, candidate);
    out.sourceSha256 = DerivedModelFile::sha256OfFile(source);
    out.checked = candidateCheck.valid() ? candidateCheck.get() : Checked();
    if (out.sourceSha256.empty())
        return out;
    out.names.emplace(folder, DerivedModelFile::baseName(source, out.sourceSha256));
    if (candidate != out.names->graph)
        out.checked = checkCopy(out.names->graph);
    return out;
}

// Whether the record names this model and this environment, and the sizes and digests of the
// copy's graph and weights as they are.
bool graphMatches(const std::optional<Record>& record, const Examined& examined,
                  const std::string& environment) {
    const CopyNames& names = *examined.names;
    return record && record->sourceSha256 == examined.sourceSha256 && record->environment == environment &&
           record->bytes == fileSize(names.graph) && record->bytes > 0 &&
           !examined.checked.graphSha256.empty() && record->sha256 == examined.checked.graphSha256 &&
           record->weightsBytes >= 0 && record->weightsBytes == fileSize(names.weights);
}

bool weightsMatch(const std::optional<Record>& record, const Checked& checked) {
    return checked.lease && !checked.weightsSha256.empty() && record->weightsSha256 == checked.weightsSha256;
}

// The room a copy needs: about the model's size.
int64_t roomNeeded(const std::string& source) {
    struct stat info {};
    return ::stat(source.c_str(), &info) == 0 ? int64_t(info.st_size) * 9 / 8 : 0;
}

// Why a conversion cannot fit, at the start (so that it does not fill the disk at each start).
std::optional<std::string> noRoom(const std::string& source, const std::string& folder, int64_t needed) {
    const int64_t available = freeBytes(folder);
    if (available < 0 || available >= needed)
        return std::nullopt;
    constexpr int64_t kMB = 1000 * 1000;
    return "no room to convert " + fileName(source) + ": it needs " +
           std::to_string((needed + kMB - 1) / kMB) + " MB, " + std::to_string(available / kMB) +
           " MB are free";
}

// Removes a copy's files and whatever a conversion left of them.
void removeCopy(const CopyNames& names, const std::string& temporary) {
    for (const std::string* path : {&temporary, &names.graph, &names.record, &names.weights})
        if (!path->empty())
            ::unlink(path->c_str());
}

// Records a converted copy: its graph, still under the temporary name, goes in place, then the
// record, so that a crash in between leaves a copy without a record, which is never used. The
// weights are held from before they are hashed. Why it failed, if it did.
std::optional<std::string> recordCopy(const std::string& temporary, const CopyNames& names,
                                      const std::string& sourceSha256, const std::string& environment,
                                      std::unique_ptr<ReadLease>* lease) {
    // A graph whose weights are all small keeps them in itself and leaves no weights file.
    if (fileSize(names.weights) < 0)
        createEmptyFile(names.weights);
    std::string leaseError;
    *lease = ReadLease::take(names.weights, &leaseError);
    if (!*lease)
        return ": " + leaseError;
    struct stat weightsInfo {};
    Json record;
    record["source_sha256"] = sourceSha256;
    record["environment"] = environment;
    record["bytes"] = fileSize(temporary);
    record["sha256"] = sha256OfCopyFile(temporary);
    record["weights_bytes"] = ::fstat((*lease)->fd(), &weightsInfo) == 0 ? int64_t(weightsInfo.st_size) : -1;
    record["weights_sha256"] = sha256OfOpenFile((*lease)->fd(), record["weights_bytes"].get<int64_t>());
    const std::string temporaryRecord = temporary + ".json";
    if (record["bytes"].get<int64_t>() > 0 && !record["sha256"].get<std::string>().empty() &&
        record["weights_bytes"].get<int64_t>() >= 0 && !record["weights_sha256"].get<std::string>().empty() &&
        syncFile(names.weights) && syncFile(temporary) &&
        ::rename(temporary.c_str(), names.graph.c_str()) == 0 &&
        writeFileSynced(temporaryRecord, record.dump()) &&
        ::rename(temporaryRecord.c_str(), names.record.c_str()) == 0)
        return std::nullopt;
    ::unlink(temporaryRecord.c_str());
    lease->reset();
    return std::string();
}

// What the copy's files of a conversion hold so far.
int64_t writtenBytes(const CopyNames& names, const std::string& temporary) {
    return std::max<int64_t>(fileSize(temporary), 0) + std::max<int64_t>(fileSize(names.weights), 0);
}

// Converts the model into a new copy, unless the same conversion failed before for a cause that
// still holds or the copy cannot fit; a failure leaves only the note of why.
DerivedModelFile::Prepared convert(const std::string& source, const CopyNames& names,
                                   const std::string& sourceSha256, const std::string& environment,
                                   const DerivedModelFile::Builder& build) {
    DerivedModelFile::Prepared out;
    const int64_t needed = roomNeeded(source);
    if (const auto failure = earlierFailure(names, sourceSha256, environment, needed)) {
        out.error = "not converting " + fileName(source) + " again, it failed before: " + *failure;
        return out;
    }
    // What other versions of the model left goes first: the new copy may need its room. The graph
    // names its weights file, so that one is written under its own name: the old one is unlinked
    // first, and a worker still running from it keeps what it mapped.
    const std::string folder = folderOf(names.base);
    removeOtherVersions(folder, stem(source), fileName(names.base));
    const std::string temporary =
        names.base + ".tmp-" + std::to_string(::getpid()) + DerivedModelFile::kExtension;
    removeCopy(names, temporary);
    if (auto why = noRoom(source, folder, needed)) {
        out.error = std::move(*why);
        return out;
    }
    const auto fail = [&](std::string error) {
        // Judged before what the conversion wrote goes: that is the room it had.
        const bool forRoom = failedForRoom(error, folder, writtenBytes(names, temporary), needed);
        removeCopy(names, temporary);
        noteFailure(names.base, sourceSha256, environment, error, forRoom ? kForRoom : "conversion", needed);
        out.error = std::move(error);
        return std::move(out);
    };
    std::string error;
    if (!build(source, temporary, names.weightsName, &error))
        return fail(error.empty() ? "could not convert " + fileName(source) : error);
    if (const auto why = recordCopy(temporary, names, sourceSha256, environment, &out.weightsLease))
        return fail("cannot write the converted " + fileName(source) + *why);
    ::unlink(names.failure.c_str());
    out.path = names.graph;
    out.rebuilt = true;
    return out;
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
    return std::string("hlv-fluidaudio-worker ") + HLV_WORKER_VERSION + "; onnxruntime " +
           Ort::GetVersionString() + "; cpu " + Sha256::of(flags).substr(0, 16);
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

    Examined examined = examine(source, folder);
    if (examined.sourceSha256.empty()) {
        out.error = "cannot read " + fileName(source);
        return out;
    }
    const CopyNames& names = *examined.names;
    const std::string environment = environmentSignature();
    const auto record = readRecord(names.record);
    if (graphMatches(record, examined, environment)) {
        if (weightsMatch(record, examined.checked)) {
            removeOtherVersions(folder, stem(source), fileName(names.base));
            out.path = names.graph;
            out.weightsLease = std::move(examined.checked.lease);
            return out;
        }
        if (!examined.checked.lease) {
            // A copy that may be right but cannot be held is neither used nor written over.
            out.error =
                "cannot hold " + names.weightsName + " against changes: " + examined.checked.leaseError;
            return out;
        }
    }
    examined.checked.lease.reset();
    return convert(source, names, examined.sourceSha256, environment, build);
}

void DerivedModelFile::discard(const std::string& copy, const std::string& reason) {
    const std::string base = baseOf(copy);
    const auto record = readRecord(base + kRecordExtension);
    ::unlink((base + kRecordExtension).c_str());
    ::unlink(copy.c_str());
    ::unlink((base + kWeightsExtension).c_str());
    if (record)
        noteFailure(base, record->sourceSha256, record->environment, reason, "load", 0);
}

} // namespace hlv::speech
