// The model-download service: started by the app with one end of a socket pair, it admits only
// the bundle's own app, answers its messages and ends when the app lets go of the connection.
#include "HLVModelDownloaderXPC/CurlTransferEngine.h"
#include "HLVModelDownloaderXPC/ModelDownloaderConnectionLoop.h"
#include "HLVModelDownloaderXPC/ModelDownloaderService.h"
#include "HLVModelDownloaderXPC/PeerAdmission.h"
#include "HLVModelDownloaderXPC/RouteNetworkPathMonitor.h"

#include "HLVDownloadManifest/HLVDownloadManifest.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exit statuses, for the app's diagnostics only.
constexpr int kExitUsage = 64;
constexpr int kExitRefused = 77;
constexpr int kExitUnavailable = 69;

nlohmann::json readInfo(const std::string& bundleRoot) {
    std::ifstream in(bundleRoot + "/Info.json");
    std::stringstream text;
    text << in.rdbuf();
    auto info = nlohmann::json::parse(text.str(), nullptr, false);
    return info.is_object() ? info : nlohmann::json::object();
}

std::string stringValue(const nlohmann::json& info, const char* key) {
    const auto it = info.find(key);
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
}

#ifdef HLV_DOWNLOADER_TEST_SEAMS
// Development builds only: a bundle made by the tests names its host executable and a manifest
// of loopback addresses. Release builds have no such keys.
bool applyTestSeams(const nlohmann::json& info, std::string& expectedHost) {
    if (const auto host = stringValue(info, "HLVHostExecutableForTesting"); !host.empty())
        expectedHost = host;
    const auto data = stringValue(info, "HLVApprovedDownloadsForTesting");
    if (data.empty())
        return true;
    std::ifstream in(data);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = hlv::ManifestData::parse(text.str());
    const auto base = stringValue(info, "HLVModelHubBaseAddressForTesting");
    if (!std::holds_alternative<hlv::ManifestData>(parsed) || !hlv::isWellFormedBaseAddress(base))
        return false;
    hlv::HLVDownloadManifest::setTablesForTesting(
        hlv::buildManifestTables(std::get<hlv::ManifestData>(parsed), base));
    return true;
}
#endif

bool makePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

constexpr const char* kServiceFolderPrefix = "service-";

void removeFolder(const std::string& folder);

// Folders of services that ended without cleaning up (killed): nobody holds their lock.
void removeAbandonedServiceFolders(const std::string& partials) {
    DIR* dir = ::opendir(partials.c_str());
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, kServiceFolderPrefix, std::strlen(kServiceFolderPrefix)) != 0)
            continue;
        const std::string folder = partials + "/" + entry->d_name;
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            removeFolder(folder);
        ::close(fd);
    }
    ::closedir(dir);
}

// Partial files outlive the service in the user's cache folder, so that the next service
// continues them: a folder of the user's own that nobody else can enter. None when there is no
// such folder.
std::optional<std::string> keptPartialFolder(const std::string& bundleIdentifier) {
    if (bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string::npos ||
        bundleIdentifier.starts_with("."))
        return std::nullopt;
    std::string cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        cache = std::string(home) + "/.cache";
        ::mkdir(cache.c_str(), 0700);
    } else {
        return std::nullopt;
    }
    const std::string app = cache + "/" + bundleIdentifier;
    const std::string folder = app + "/ModelDownloads";
    if (!makePrivateFolder(app) || !makePrivateFolder(folder))
        return std::nullopt;
    return folder;
}

void removeFolder(const std::string& folder) {
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                ::unlink((folder + "/" + entry->d_name).c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(folder.c_str());
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    int socket = -1;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--connection-fd") == 0)
            socket = std::atoi(argv[i + 1]);
    if (socket < 3)
        return kExitUsage;

    const auto bundleRoot = hlv::locateBundleRoot("/proc/self/exe");
    if (!bundleRoot)
        return kExitRefused;
    const auto info = readInfo(*bundleRoot);
    hlv::PeerAdmission admission{*bundleRoot + "/bin/HLVPrototype"};
#ifdef HLV_DOWNLOADER_TEST_SEAMS
    if (!applyTestSeams(info, admission.expectedExecutable))
        return kExitUnavailable;
#endif
    // Nothing is answered to a peer that is not the host app, not even a refusal.
    if (!admission.admits(socket)) {
        ::close(socket);
        return kExitRefused;
    }

    // Verified files wait in a folder of this process's own, beside the kept partial files so that
    // moving one there is a rename; the folder's lock tells a later service whether its owner
    // is still alive.
    const auto partials = keptPartialFolder(stringValue(info, "CFBundleIdentifier"));
    const char* temporary = std::getenv("TMPDIR");
    if (partials)
        removeAbandonedServiceFolders(*partials);
    std::string folderTemplate =
        partials ? *partials + "/" + kServiceFolderPrefix + "XXXXXX"
                 : std::string(temporary && *temporary ? temporary : "/tmp") + "/hlv-model-downloader-XXXXXX";
    // mkdtemp makes the folder 0700: finished files are for this user only.
    if (!::mkdtemp(folderTemplate.data()))
        return kExitUnavailable;
    const std::string privateFolder = folderTemplate;
    const int folderLock = ::open(privateFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderLock >= 0)
        ::flock(folderLock, LOCK_EX | LOCK_NB);

    {
        hlv::CurlTransferEngine engine;
        hlv::ThreadDelayScheduler scheduler;
        hlv::RouteNetworkPathMonitor network(hlv::RouteNetworkPathMonitor::kIpv4RouteTable,
                                             hlv::RouteNetworkPathMonitor::kIpv6RouteTable);
        hlv::ModelDownloaderService service(engine, scheduler, network, privateFolder,
                                            partials.value_or(privateFolder));
        hlv::serveModelDownloaderConnection(service, socket, hlv::kMaximumPollHold);
    }
    removeFolder(privateFolder);
    // Transfers still winding down on their own threads must not race static destruction.
    std::_Exit(0);
}
