#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

namespace hlv {

// The sockets and key files the language-model servers leave in the private folder, and how a
// start tells the ones whose owner is gone. A key file's owner holds an advisory lock on it
// for as long as the file exists; a socket's server listens on it. A file that is young, held
// or listened on is never removed, so a live server of this or another app instance keeps its files.
struct QwenRuntimeFiles {
    // Younger files may belong to a start between making the file and holding or listening on it.
    static constexpr std::chrono::seconds kMinimumAge{60};

    // The owner's hold on a key file; released when the last reference goes.
    class Hold {
    public:
        explicit Hold(int fd) : m_fd(fd) {}
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        int m_fd;
    };

    // Takes the lock on the key file at `path`; nothing when it cannot be opened or locked.
    static std::shared_ptr<Hold> holdKeyFile(const QString& path);

    // Removes the key files nobody holds and the sockets nobody listens on that are older than
    // `minimumAge` at `now` (a wall-clock reading), among the servers' file names in `directory`.
    // Returns the names removed.
    static QStringList removeAbandoned(const QString& directory, std::chrono::seconds minimumAge,
                                       std::chrono::system_clock::time_point now);
};

} // namespace hlv
