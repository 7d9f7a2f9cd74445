#include "DerivedModelFile.h"

#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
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

int64_t fileSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return int64_t(info.st_size);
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

// Serialises preparation between workers of the same folder; released on every way out.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder)
        : m_fd(::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_fd;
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

std::optional<Record> readRecord(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    const Json json = Json::parse(text.str(), nullptr, false);
    if (!json.is_object())
        return std::nullopt;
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
            name == keep + DerivedModelFile::kWeightsExtension)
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

// The weights file that belongs to a copy's graph.
std::string weightsOf(const std::string& graph) {
    const std::string extension = DerivedModelFile::kExtension;
    return graph.substr(0, graph.size() - extension.size()) + DerivedModelFile::kWeightsExtension;
}

bool createEmptyFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 && ::close(fd) == 0;
}

} // namespace

std::string DerivedModelFile::sha256OfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || !EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr)) {
        ::close(fd);
        return {};
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<unsigned char> buffer(size_t(1) << 20);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = ok && EVP_DigestUpdate(context.get(), buffer.data(), size_t(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!ok || !EVP_DigestFinal_ex(context.get(), digest, &length))
        return {};
    return hex(digest, length);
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
                                                     const Builder& build) {
    Prepared out;
    if (!makeFolder(folder)) {
        out.error = "cannot create " + folder;
        return out;
    }
    const FolderLock lock(folder);

    // 1. The model as it is now. The copy found beside it is hashed at the same time on a second
    //    thread: the digests are the better part of a warm start.
    const std::string modelStem = stem(source);
    const std::string candidate = findCopy(folder, modelStem);
    using Digests = std::pair<std::string, std::string>; // graph, weights
    std::future<Digests> candidateHash;
    if (!candidate.empty())
        candidateHash = std::async(std::launch::async, [candidate] {
            return Digests{sha256OfFile(candidate), sha256OfFile(weightsOf(candidate))};
        });
    const std::string sourceHash = sha256OfFile(source);
    const Digests candidateDigests = candidateHash.valid() ? candidateHash.get() : Digests();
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

    // 2. The copy counts only when its record names this model, this environment, and the sizes
    //    and digests of the copy's graph and weights.
    if (const auto record = readRecord(recordPath);
        record && record->sourceSha256 == sourceHash && record->environment == environment &&
        record->bytes == fileSize(path) && record->bytes > 0 &&
        record->weightsBytes == fileSize(weightsPath) && record->weightsBytes >= 0 &&
        record->sha256 == (candidate == path ? candidateDigests.first : sha256OfFile(path)) &&
        record->weightsSha256 == (candidate == path ? candidateDigests.second : sha256OfFile(weightsPath))) {
        removeOtherVersions(folder, modelStem, base);
        out.path = path;
        return out;
    }

    // 3. Rebuilt, the graph under a temporary name; the record goes in place last, so a crash in
    //    between leaves a copy without a record, which is never used. The graph names its weights
    //    file, so that one is written under its own name: the old one is unlinked first, and a
    //    worker still running from it keeps what it mapped.
    ::unlink(recordPath.c_str());
    ::unlink(weightsPath.c_str());
    const std::string temporary = folder + "/" + base + ".tmp-" + std::to_string(::getpid()) + kExtension;
    ::unlink(temporary.c_str());
    std::string error;
    if (!build(source, temporary, weightsName, &error)) {
        ::unlink(temporary.c_str());
        ::unlink(weightsPath.c_str());
        out.error = error.empty() ? "could not convert " + fileName(source) : error;
        return out;
    }
    // A graph whose weights are all small keeps them in itself and leaves no weights file.
    if (fileSize(weightsPath) < 0)
        createEmptyFile(weightsPath);
    Json record;
    record["source_sha256"] = sourceHash;
    record["environment"] = environment;
    record["bytes"] = fileSize(temporary);
    record["sha256"] = sha256OfFile(temporary);
    record["weights_bytes"] = fileSize(weightsPath);
    record["weights_sha256"] = sha256OfFile(weightsPath);
    const std::string temporaryRecord = temporary + ".json";
    if (record["bytes"].get<int64_t>() <= 0 || record["sha256"].get<std::string>().empty() ||
        record["weights_bytes"].get<int64_t>() < 0 || record["weights_sha256"].get<std::string>().empty() ||
        !syncFile(weightsPath) || !syncFile(temporary) || ::rename(temporary.c_str(), path.c_str()) != 0 ||
        !writeFileSynced(temporaryRecord, record.dump()) ||
        ::rename(temporaryRecord.c_str(), recordPath.c_str()) != 0) {
        ::unlink(temporary.c_str());
        ::unlink(temporaryRecord.c_str());
        ::unlink(weightsPath.c_str());
        out.error = "cannot write the converted " + fileName(source);
        return out;
    }
    removeOtherVersions(folder, modelStem, base);
    out.path = path;
    out.rebuilt = true;
    return out;
}

} // namespace hlv::speech
