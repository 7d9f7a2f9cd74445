// The SAGE punctuation worker: one model folder argument; request and reply frames on
// standard input and output.
#include "ByteBPE.h"
#include "SageFraming.h"
#include "SageRunner.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    // A client that went away must end the loop through a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // ONNX Runtime would keep a device identifier and an event store under the user's cache
    // folder and try to send them; its switch has to be set before the first environment exists.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);

    std::unique_ptr<hlv::sage::SageRunner> runner;
    try {
        runner = std::make_unique<hlv::sage::SageRunner>(argv[1]);
    } catch (...) {
        return 1;
    }

    std::string payload;
    for (;;) {
        if (hlv::sage::readFrame(STDIN_FILENO, payload) != hlv::sage::ReadStatus::frame)
            break;
        // The payload is taken up to its first NUL byte.
        payload.resize(std::strlen(payload.c_str()));
        std::string reply;
        try {
            if (!hlv::sage::isValidUtf8(payload))
                throw std::runtime_error("request is not UTF-8");
            reply = runner->punctuate(payload);
        } catch (...) {
            reply.clear();
        }
        if (!hlv::sage::writeFrame(STDOUT_FILENO, reply))
            break;
    }
    runner.reset();
    return 0;
}
