// The app's end of the connection against a stand-in service process speaking the same messages.
#include "HLVPrototype/Models/Downloads/ModelDownloaderConnection.h"

#include "HLVPlatform/Logging/Log.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace hlv {
namespace {

using namespace std::chrono_literals;

// Takes two messages in whatever order they come, says so through the pipe once it has the
// poll, and answers the poll only when the second message is there: a client that keeps its
// other messages back while a poll waits never gets an answer.
constexpr const char* kStandIn = R"(#!/usr/bin/python3
import json, os, socket
here = os.path.dirname(os.path.abspath(__file__))
connection = socket.socket(fileno=3)
poll, others = None, []
while poll is None or not others:
    message = json.loads(connection.recv(65536))
    if message["op"] == "poll":
        poll = message
        with open(os.path.join(here, "polled"), "w") as signal:
            signal.write("poll\n")
    else:
        others.append(message["op"] + " " + message["identifier"])
phase = "holdMs=%s then %s" % (poll.get("holdMs"), ",".join(others))
connection.send(json.dumps({"seq": poll["seq"], "progress": 0.5, "phase": phase, "hasFile": False,
                            "error": None, "held": True}).encode())
connection.recv(65536)
)";

TEST(SpawnedModelDownloaderConnectionTest, CancelGoesOutWhileAPollIsHeldAndTheHeldAnswerIsRead) {
    QTemporaryDir dir;
    const std::string script = dir.filePath(QStringLiteral("service")).toStdString();
    {
        QFile file(QString::fromStdString(script));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kStandIn);
    }
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    const std::string polled = dir.filePath(QStringLiteral("polled")).toStdString();
    ASSERT_EQ(::mkfifo(polled.c_str(), 0600), 0);

    // An answer that never comes fails the poll after this long instead of hanging the test.
    SpawnedModelDownloaderConnection connection(script, 20'000);
    const std::string identifier = "approved-asset:" + std::string("parakeet:m.bin");
    std::variant<ModelDownloadStatus, DownloadError> result = urlError(-1);
    std::thread poller([&] { result = connection.poll(identifier, 250ms); });
    {
        // Waits until the stand-in has the poll (a stand-in that failed to start ends the wait).
        const int fd = ::open(polled.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        pollfd waiting{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&waiting, 1, 20'000), 1);
        ::close(fd);
    }
    connection.cancel(identifier);
    poller.join();
    ASSERT_TRUE(std::holds_alternative<ModelDownloadStatus>(result));
    const auto& status = std::get<ModelDownloadStatus>(result);
    EXPECT_EQ(status.phase, "holdMs=250 then cancel " + identifier);
    EXPECT_TRUE(status.held);
    EXPECT_EQ(status.progress, 0.5);
    EXPECT_FALSE(status.handle);
}

// What the service says on standard error reaches the app's log under its name, as a worker's
// does: here a shell that refuses the service's arguments.
TEST(SpawnedModelDownloaderConnectionTest, TheServicesStandardErrorReachesTheLog) {
    std::mutex mutex;
    QStringList records;
    Log::setSinkForTesting([&](const QString& category, QtMsgType, const QString& record) {
        const std::lock_guard lock(mutex);
        if (category == QLatin1String("worker"))
            records << record;
    });
    {
        SpawnedModelDownloaderConnection connection("/bin/sh", 5'000);
        ASSERT_GT(connection.servicePid(), 0);
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        for (;;) {
            {
                const std::lock_guard lock(mutex);
                if (!records.filter(QStringLiteral("Illegal option")).isEmpty())
                    break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << records.join('\n').toStdString();
            std::this_thread::sleep_for(10ms);
        }
    }
    Log::setSinkForTesting(nullptr);
    EXPECT_TRUE(records.front().contains(QStringLiteral("worker=sh"))) << records.front().toStdString();
}

} // namespace
} // namespace hlv
