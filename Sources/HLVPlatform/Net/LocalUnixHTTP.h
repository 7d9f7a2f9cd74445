#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>

namespace hlv::LocalUnixHTTP {

// A Unix-socket address path must be shorter than this (with its terminating zero it fills
// the 104-byte path field of the address structure the server side is built against).
inline constexpr std::size_t kMaximumSocketPathBytes = 104;
// Each receive asks for at most this much.
inline constexpr std::size_t kReceiveChunkBytes = 16384;
// Answers of the local server are short (a health line, one chat completion of at most a few
// hundred tokens); anything larger is not an answer we asked for and is refused rather than
// held in memory.
inline constexpr std::size_t kMaximumAnswerBytes = 1024 * 1024;

// The request head exactly as it is sent: method, path, host, bearer key, connection close
// and, only with a body, its type and length.
QByteArray requestHead(const QString& token, const QString& method, const QString& path,
                       const std::optional<QByteArray>& body);

// One HTTP/1.1 request over a fresh connection to the Unix socket at `socketPath`; the server
// closes the connection after answering. Returns the body of a "HTTP/1.1 200" answer (possibly
// empty), or nothing for every failure: socket, path too long, connect, send, a receive error
// or time-out, an answer larger than kMaximumAnswerBytes, no end of head, any other status.
// `timeoutSeconds` is set as both the send and the receive time-out; blocks the calling thread.
std::optional<QByteArray> request(const QString& socketPath, const QString& token, const QString& method,
                                  const QString& path, const std::optional<QByteArray>& body,
                                  double timeoutSeconds);

// Sends every byte of `bytes`; false as soon as one send fails or sends nothing. A closed
// peer gives EPIPE here, never a signal.
bool sendAll(const QByteArray& bytes, int descriptor);

} // namespace hlv::LocalUnixHTTP
