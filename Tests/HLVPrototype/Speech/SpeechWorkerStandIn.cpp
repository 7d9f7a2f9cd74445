// Stand-in for the speech worker, driven by <model-dir>/script (or script.<n> for its n-th
// start, counting from 1). One directive per line:
//   ready                  write the ready line
//   line TEXT              write TEXT as it stands (TEXT may hold {id}: the last request's id)
//   fail-start TYPE        write an error line with error_type TYPE, then exit 1
//   read                   read one request line (recorded in <model-dir>/requests)
//   answer TEXT            read one request and answer it with a result carrying TEXT
//   echo                   answer every further request with "echo <id> <language|-> <bytes>"
//   exit CODE              exit with CODE
//   hang                   wait until killed
// Every start is recorded as a line in <model-dir>/starts, its arguments one per line in
// <model-dir>/arguments.
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

std::string g_dir;
std::string g_lastId = "null";

void writeLine(const std::string& text) {
    std::string line = text;
    for (size_t at = line.find("{id}"); at != std::string::npos; at = line.find("{id}"))
        line.replace(at, 4, g_lastId);
    line.push_back('\n');
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0)
        ::_exit(3);
}

bool readRequest(nlohmann::json& request) {
    std::string line;
    if (!std::getline(std::cin, line))
        return false;
    std::ofstream(g_dir + "/requests", std::ios::app) << line << "\n";
    request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_object() && request.contains("id"))
        g_lastId = request["id"].dump();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--model-dir")
            g_dir = argv[i + 1];
    if (g_dir.empty())
        return 2;
    int start = 1;
    {
        std::ifstream starts(g_dir + "/starts");
        std::string line;
        while (std::getline(starts, line))
            ++start;
    }
    std::ofstream(g_dir + "/starts", std::ios::app) << ::getpid() << "\n";
    {
        std::ofstream arguments(g_dir + "/arguments", std::ios::trunc);
        for (int i = 1; i < argc; ++i)
            arguments << argv[i] << "\n";
    }
    std::ifstream script(g_dir + "/script." + std::to_string(start));
    if (!script)
        script.open(g_dir + "/script");

    std::string directive;
    while (std::getline(script, directive)) {
        const size_t space = directive.find(' ');
        const std::string verb = directive.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : directive.substr(space + 1);
        nlohmann::json request;
        if (verb == "ready") {
            writeLine(R"({"hlv_worker_protocol":1,"event":"ready"})");
        } else if (verb == "line") {
            writeLine(rest);
        } else if (verb == "fail-start") {
            writeLine(
                nlohmann::json{{"hlv_worker_protocol", 1}, {"event", "error"}, {"error_type", rest}}.dump());
            return 1;
        } else if (verb == "read") {
            if (!readRequest(request))
                return 0;
        } else if (verb == "answer") {
            if (!readRequest(request))
                return 0;
            writeLine(nlohmann::json{
                {"hlv_worker_protocol", 1}, {"event", "result"}, {"id", request["id"]}, {"text", rest}}
                          .dump());
        } else if (verb == "echo") {
            while (readRequest(request)) {
                const std::string language =
                    request.contains("language") ? request["language"].get<std::string>() : "-";
                const std::string audio = request["pcm_s16le_base64"].get<std::string>();
                size_t bytes = audio.size() / 4 * 3;
                for (size_t i = audio.size(); i > 0 && audio[i - 1] == '='; --i)
                    --bytes;
                writeLine(nlohmann::json{
                    {"hlv_worker_protocol", 1},
                    {"event", "result"},
                    {"id", request["id"]},
                    {"text", "echo " + request["id"].dump() + " " + language + " " + std::to_string(bytes)}}
                              .dump());
            }
            return 0;
        } else if (verb == "exit") {
            return std::stoi(rest);
        } else if (verb == "hang") {
            for (;;)
                ::pause();
        }
    }
    // End of script: wait for the input to close.
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}
