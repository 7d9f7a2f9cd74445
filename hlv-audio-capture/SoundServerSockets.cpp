/*
 * Works out which local socket paths to watch, in order of preference, from the environment,
 * client.conf and the usual folders. A server named by PULSE_SERVER, or else by default-server,
 * replaces the usual places entirely; without one, the runtime folder's socket comes before the
 * system-wide one. Nothing is kept between calls, and nothing is created or connected to.
 */
#include "SoundServerSockets.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <pwd.h>
#include <unistd.h>

namespace {

// A variable that is unset and one that is set but empty count as the same.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string homeFolder() {
    if (std::string home = environment("HOME"); !home.empty())
        return home;
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? std::string(entry->pw_dir) : std::string();
}

// Carriage returns go too, so files with Windows line ends read the same; text of blanks alone
// becomes empty.
std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// default-server from one configuration file, if it sets one; a later setting wins.
void readDefaultServer(const std::filesystem::path& file, std::optional<std::string>& server) {
    // A file that cannot be opened yields no lines and leaves the server as it was.
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[')
            continue;
        // Split at the first equals sign, so the value may contain more of them.
        const auto equals = line.find('=');
        if (equals == std::string::npos || trimmed(line.substr(0, equals)) != "default-server")
            continue;
        // An empty value still replaces an earlier one, and soundServerSockets() then treats the
        // server as not named.
        server = trimmed(line.substr(equals + 1));
    }
}

// The client.conf the library reads, then the files of the folder beside it named after it.
std::optional<std::string> configuredServer() {
    std::filesystem::path file;
    if (const std::string named = environment("PULSE_CLIENTCONFIG"); !named.empty()) {
        // Taken without a look at whether it exists; the other candidates are then not considered.
        file = named;
    } else {
        std::vector<std::filesystem::path> candidates;
        if (const std::string folder = environment("PULSE_CONFIG_PATH"); !folder.empty()) {
            // This folder replaces both places below the home folder, but /etc remains the
            // fallback.
            candidates.push_back(std::filesystem::path(folder) / "client.conf");
        } else if (const std::string home = homeFolder(); !home.empty()) {
            candidates.push_back(std::filesystem::path(home) / ".pulse/client.conf");
            candidates.push_back(std::filesystem::path(home) / ".config/pulse/client.conf");
        }
        candidates.emplace_back("/etc/pulse/client.conf");
        std::error_code error;
        for (const auto& each : candidates)
            if (std::filesystem::is_regular_file(each, error)) {
                // Only the first file found counts; the candidates are not merged.
                file = each;
                break;
            }
    }
    std::optional<std::string> server;
    if (file.empty())
        return server;
    readDefaultServer(file, server);
    std::error_code error;
    std::vector<std::filesystem::path> drops;
    // For /etc/pulse/client.conf this is /etc/pulse/client.conf.d; with the error code, a folder
    // that is absent gives an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(file.string() + ".d", error))
        if (entry.path().extension() == ".conf")
            drops.push_back(entry.path());
    // Folder order is unspecified, so sorting decides who wins: 10-b.conf is read after 00-a.conf
    // and overrides it.
    std::sort(drops.begin(), drops.end());
    for (const auto& each : drops)
        readDefaultServer(each, server);
    return server;
}

std::string machineId() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        std::string id;
        if (std::getline(in, id) && !trimmed(id).empty())
            return trimmed(id);
    }
    // The last byte is held back from gethostname, so the name stays terminated even if it is cut
    // short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0])
        return host;
    return {};
}

// The user's runtime folder as the library finds it.
std::string runtimeFolder() {
    if (std::string folder = environment("PULSE_RUNTIME_PATH"); !folder.empty())
        return folder;
    if (const std::string runtime = environment("XDG_RUNTIME_DIR"); !runtime.empty())
        return runtime + "/pulse";
    const std::string home = homeFolder();
    if (home.empty())
        return {};
    // The old folder wins while it exists.
    std::string pulseHome = home + "/.pulse";
    std::error_code error;
    if (!std::filesystem::exists(pulseHome, error)) {
        const std::string config = environment("XDG_CONFIG_HOME");
        pulseHome = (config.empty() ? home + "/.config" : config) + "/pulse";
    }
    // With home /home/u, no .pulse folder, no XDG_CONFIG_HOME and the id abc, the result is
    // /home/u/.config/pulse/abc-runtime. Without an id there is no path, and the caller leaves
    // this socket out.
    const std::string id = machineId();
    return id.empty() ? std::string() : pulseHome + "/" + id + "-runtime";
}

// The local socket a server address names, if it names one.
std::optional<std::string> socketOf(std::string address) {
    // A leading part in braces is dropped whatever it holds: {abc}unix:/run/p/native becomes
    // /run/p/native. An unclosed brace names no socket.
    if (!address.empty() && address[0] == '{') {
        const auto close = address.find('}');
        if (close == std::string::npos)
            return std::nullopt;
        address = address.substr(close + 1);
    }
    if (address.rfind("unix:", 0) == 0)
        address = address.substr(5);
    // Only an absolute path is a local socket, so tcp:host stops here.
    if (address.empty() || address[0] != '/')
        return std::nullopt;
    return address;
}

} // namespace

std::vector<std::string> soundServerSockets() {
    std::vector<std::string> sockets;
    std::optional<std::string> named = configuredServer();
    // The environment beats the configuration files, but only when it is not empty.
    if (const std::string fromEnvironment = environment("PULSE_SERVER"); !fromEnvironment.empty())
        named = fromEnvironment;
    if (named && !named->empty()) {
        // The value may list several servers: "unix:/a tcp:b /c" gives /a and /c, in that order.
        std::istringstream words(*named);
        for (std::string each; words >> each;)
            if (const auto socket = socketOf(each))
                sockets.push_back(*socket);
        // May be empty, when only network servers are named; the usual places are not added.
        return sockets;
    }
    if (const std::string folder = runtimeFolder(); !folder.empty())
        sockets.push_back(folder + "/native");
    sockets.emplace_back("/var/run/pulse/native");
    return sockets;
}
