// A stand-in for the SAGE worker that answers from a script, for testing the client.
// Argument: a folder with "script" (one command per request, counted across processes in
// "count"); every request payload is appended to "requests" as one line.
//   echo        reply with the request followed by "."
//   reply TEXT  reply with TEXT
//   empty       reply with an empty frame
//   eof         exit without replying
//   oversize    announce 2 MiB and exit
//   short       announce 10 bytes, send 3, then wait to be killed
//   hang        wait to be killed without replying
//   closein     reply like echo, then close standard input and wait to be killed
//   badutf8     reply with bytes that are not UTF-8
#include <csignal>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

bool readExactly(int fd, char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd, out + done, n - done);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

void writeAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(1, bytes.data() + done, bytes.size() - done);
        if (w <= 0)
            return;
        done += static_cast<size_t>(w);
    }
}

std::string header(uint32_t n) {
    return std::string{char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char((n >> 24) & 0xFF)};
}

[[noreturn]] void waitToBeKilled() {
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const std::string folder = argv[1];
    std::vector<std::string> script;
    {
        std::ifstream in(folder + "/script");
        for (std::string line; std::getline(in, line);)
            script.push_back(line);
    }
    for (;;) {
        char h[4];
        if (!readExactly(0, h, 4))
            return 0;
        const uint32_t n = uint8_t(h[0]) | uint32_t(uint8_t(h[1])) << 8 | uint32_t(uint8_t(h[2])) << 16 |
                           uint32_t(uint8_t(h[3])) << 24;
        std::string payload(n, '\0');
        if (n && !readExactly(0, payload.data(), n))
            return 0;
        int count = 0;
        {
            std::ifstream in(folder + "/count");
            in >> count;
        }
        std::ofstream(folder + "/count") << count + 1;
        std::ofstream(folder + "/requests", std::ios::app) << payload << "\n";
        const std::string command = count < int(script.size()) ? script[size_t(count)] : "echo";
        if (command == "echo") {
            writeAll(header(uint32_t(payload.size() + 1)) + payload + ".");
        } else if (command.rfind("reply ", 0) == 0) {
            const std::string text = command.substr(6);
            writeAll(header(uint32_t(text.size())) + text);
        } else if (command == "empty") {
            writeAll(header(0));
        } else if (command == "eof") {
            return 0;
        } else if (command == "oversize") {
            writeAll(header(2u << 20));
            return 0;
        } else if (command == "short") {
            writeAll(header(10) + "abc");
            waitToBeKilled();
        } else if (command == "hang") {
            waitToBeKilled();
        } else if (command == "closein") {
            writeAll(header(uint32_t(payload.size() + 1)) + payload + ".");
            ::close(0);
            waitToBeKilled();
        } else if (command == "badutf8") {
            writeAll(header(2) + "\xC3\x28");
        }
    }
}
