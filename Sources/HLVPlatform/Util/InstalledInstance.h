#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace hlv {

// The slot of a process-wide instance: the application object creates the instance and installs
// it; get() returns that one and never builds its own. Tests install their own.
template <class T> class InstalledInstance {
public:
    static void install(T* instance) { slot().store(instance); }
    // The installed instance, or null before the application object installed one.
    static T* find() { return slot().load(); }
    static T& get() {
        T* instance = slot().load();
        if (!instance) {
            std::fputs("no shared instance installed; the application object installs it at start\n", stderr);
            std::abort();
        }
        return *instance;
    }

private:
    static std::atomic<T*>& slot() {
        static std::atomic<T*> instance{nullptr};
        return instance;
    }
};

} // namespace hlv
