/*
 * Exercises the message channel of the downloader over a real socket pair: JSON objects,
 * optionally with a file descriptor, go in at one end and are received at the other. Receiving
 * reports a status that separates a frame, a timeout, a closed peer and a bad message. Download
 * errors are also sent through their JSON form and compared with the originals.
 */
#include "HLVDownloadManifest/HLVModelDownloadPolicy.h"
#include "HLVDownloadManifest/ModelDownloaderWire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hlv {
namespace {

namespace Wire = ModelDownloaderWire;

TEST(ModelDownloaderWireTest, MessagesArriveWholeWithTheirDescriptor) {
    auto pair = Wire::makeSocketPair();
    ASSERT_TRUE(pair);
    FILE* file = std::tmpfile();
    std::fputs("handed over", file);
    // The bytes have to leave stdio's buffer, because the receiver reads the file through its own
    // descriptor.
    std::fflush(file);
    ASSERT_TRUE(Wire::send(pair->first.get(), {{"op", "poll"}, {"seq", 1}}, fileno(file)));
    // Sent before anything is received, so the two messages would run together if the channel did
    // not keep their boundaries.
    ASSERT_TRUE(Wire::send(pair->first.get(), {{"op", "finish"}}));
    // The sender's descriptor goes before the message is received; the one in transit keeps the
    // unnamed temporary file alive.
    std::fclose(file);

    auto first = Wire::receive(pair->second.get(), 1000);
    ASSERT_EQ(first.status, Wire::ReceiveStatus::frame);
    EXPECT_EQ(first.frame.message["op"], "poll");
    ASSERT_TRUE(first.frame.fd);
    EXPECT_NE(::fcntl(first.frame.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    char text[32] = {};
    // Reads at offset 0 explicitly, as a passed descriptor shares its file offset with the
    // sender's, which stands after the 11 bytes written.
    EXPECT_EQ(::pread(first.frame.fd.get(), text, sizeof(text), 0), 11);
    EXPECT_STREQ(text, "handed over");

    auto second = Wire::receive(pair->second.get(), 1000);
    ASSERT_EQ(second.status, Wire::ReceiveStatus::frame);
    EXPECT_EQ(second.frame.message["op"], "finish");
    EXPECT_FALSE(second.frame.fd);
}

TEST(ModelDownloaderWireTest, TimeoutsClosesAndBadMessagesAreToldApart) {
    auto pair = Wire::makeSocketPair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(Wire::receive(pair->second.get(), 0).status, Wire::ReceiveStatus::timedOut);

    // The last two are valid JSON but not objects, and are refused just like text that does not
    // parse.
    for (const char* bad : {"not json", "[1, 2]", "\"text\""}) {
        ASSERT_EQ(::send(pair->first.get(), bad, std::strlen(bad), 0), static_cast<ssize_t>(std::strlen(bad)));
        EXPECT_EQ(Wire::receive(pair->second.get(), 1000).status, Wire::ReceiveStatus::failed) << bad;
    }
    const std::string huge = "{\"x\": \"" + std::string(Wire::kMaximumMessageBytes, 'a') + "\"}";
    EXPECT_FALSE(Wire::send(pair->first.get(), {{"x", std::string(Wire::kMaximumMessageBytes, 'a')}}));
    ::send(pair->first.get(), huge.data(), huge.size(), 0);
    // The raw send may itself be refused by the socket, leaving nothing to receive, so any status
    // but a frame will do.
    EXPECT_NE(Wire::receive(pair->second.get(), 0).status, Wire::ReceiveStatus::frame);

    pair->first.reset();
    EXPECT_EQ(Wire::receive(pair->second.get(), 1000).status, Wire::ReceiveStatus::closed);
    // The peer is gone, so sending has to return false; a SIGPIPE would end the test process.
    EXPECT_FALSE(Wire::send(pair->second.get(), {{"op", "poll"}}));
}

TEST(ModelDownloaderWireTest, ErrorsKeepTheirUserInformationTypes) {
    const DownloadError errors[] = {
        downloadServiceError(DownloadServiceErrorCode::failed, true),
        urlError(URLErrorCode::networkConnectionLost),
        DownloadError{"X", 7, "described", {{"text", std::string("true")}, {"number", 3LL}, {"real", 0.5}}},
    };
    for (const auto& error : errors) {
        // Goes through text, not just a JSON value, so the string "true", the integer 3 and the
        // real 0.5 must each come back as the type they were.
        const auto decoded = Wire::decodeError(nlohmann::json::parse(Wire::encodeError(error).dump()));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, error);
        EXPECT_EQ(HLVModelDownloadPolicy::isRetryable(*decoded), HLVModelDownloadPolicy::isRetryable(error));
    }
    EXPECT_FALSE(Wire::decodeError(nullptr));
    // No code, then a domain that is not a string: either gives no error object instead of a
    // partly filled one.
    EXPECT_FALSE(Wire::decodeError({{"domain", "x"}}));
    EXPECT_FALSE(Wire::decodeError({{"domain", 1}, {"code", 2}}));
}

} // namespace
} // namespace hlv
