#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace hlv {

class LaunchedChild;

// The one way this app starts a program. Every fork happens on the launcher thread; the child
// gets the descriptors it is given at the numbers it is given, /dev/null for standard streams
// not given, and nothing else of ours. A start reports only once the program runs, or why it
// could not.
class ProcessLauncher {
public:
    enum class Lifetime {
        // Killed when the app ends, however it ends (parent-death signal).
        endsWithApp,
        // Ends on its own terms, for instance when its connection closes: no parent-death
        // signal, so it can finish cleanly after the app has gone.
        endsByItself,
    };

    struct Descriptor {
        int child;  // the number the program finds it at
        int parent; // ours
    };

    struct Request {
        QString program; // its path, also the program's first argument
        // When set, the open file runs instead of the path: the file that was checked is the
        // file that runs.
        int executableFd = -1;
        QStringList arguments;
        std::vector<Descriptor> descriptors;
        Lifetime lifetime = Lifetime::endsWithApp;
    };

    // A child of this app; its owner reaps it (or hands it to the shared reaper). Null with
    // `error` set to the errno of the failure.
    static std::shared_ptr<LaunchedChild> launch(const Request& request, int* error = nullptr);

    // A program that outlives the app: not a child of ours (nothing here reaps or ends it), in a
    // session of its own, never sent the parent-death signal. Its process id, or -1 with `error`.
    static pid_t launchDetached(const Request& request, int* error = nullptr);

    // A detached program whose output goes where the app's goes (the relaunched app, the update
    // installer). The system's description of the failure when it could not start.
    static std::optional<QString> startDetached(const QString& program, const QStringList& arguments);
};

} // namespace hlv
