// hlv-update-installer PID CURRENT-BUNDLE STAGED-BUNDLE EXECUTABLE
// Waits for the app (PID) to exit, swaps the bundle folders by rename (the old one comes back
// when the swap fails), starts EXECUTABLE (relative to the bundle) of the new bundle and removes
// the old bundle.
#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// How long the app may take to quit before the installer gives up (the staged bundle stays).
constexpr auto kExitWait = std::chrono::seconds(120);
constexpr auto kPoll = std::chrono::milliseconds(50);

bool isSafeRelative(const std::string& path) {
    if (path.empty() || path.front() == '/')
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::string part =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

void removeTree(const std::string& path) {
    ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool processAlive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: hlv-update-installer PID CURRENT-BUNDLE STAGED-BUNDLE EXECUTABLE\n");
        return 2;
    }
    char* end = nullptr;
    const long pid = std::strtol(argv[1], &end, 10);
    const std::string current = argv[2];
    const std::string staged = argv[3];
    const std::string executable = argv[4];
    if (*end != '\0' || pid <= 0 || current.empty() || staged.empty() || !isSafeRelative(executable)) {
        fprintf(stderr, "hlv-update-installer: bad arguments\n");
        return 2;
    }

    // 1. The app must be gone before its bundle moves.
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    while (processAlive(static_cast<pid_t>(pid))) {
        if (std::chrono::steady_clock::now() > deadline) {
            fprintf(stderr, "hlv-update-installer: the app did not quit\n");
            return 1;
        }
        std::this_thread::sleep_for(kPoll);
    }

    // 2. Swap by rename; restore the old bundle when the new one cannot take its place.
    const std::string previous = current + ".previous";
    removeTree(previous);
    if (::rename(current.c_str(), previous.c_str()) != 0) {
        perror("hlv-update-installer: moving the old bundle aside");
        return 1;
    }
    if (::rename(staged.c_str(), current.c_str()) != 0) {
        perror("hlv-update-installer: moving the new bundle in");
        if (::rename(previous.c_str(), current.c_str()) != 0)
            perror("hlv-update-installer: restoring the old bundle");
        return 1;
    }

    // 3. Start the new app, detached from us.
    const std::string program = current + "/" + executable;
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child < 0)
        perror("hlv-update-installer: starting the new app");

    // 4. The old bundle is no longer needed.
    removeTree(previous);
    return child < 0 ? 1 : 0;
}
