#pragma once

#include <vector>

namespace hlv {

// The key events this process posts itself (the paste keystroke, and the held modifiers it
// releases and presses again around it). The session key tap sees every key event, its own
// synthetic ones included; without this it would take a released and re-pressed shortcut for
// the user's. The poster reports each batch; the tap leaves exactly those events out.
// Main thread only.
class OwnPostedKeyEvents {
public:
    struct Key {
        unsigned keycode = 0; // X key code
        bool press = false;
        bool operator==(const Key&) const = default;
    };

    class Observer {
    public:
        virtual ~Observer() = default;
        // Right before the first event of a batch goes out: events sent earlier are the user's.
        virtual void ownKeysWillBePosted() = 0;
        // Right after the server has processed the whole batch, in posting order.
        virtual void ownKeysWerePosted(const std::vector<Key>& keys) = 0;
    };

    void addObserver(Observer* observer);
    void removeObserver(Observer* observer);

    void willPost();
    void didPost(const std::vector<Key>& keys);

private:
    template <class F> void notify(F tell);

    std::vector<Observer*> m_observers;
};

} // namespace hlv
