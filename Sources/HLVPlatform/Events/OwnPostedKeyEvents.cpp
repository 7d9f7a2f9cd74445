#include "HLVPlatform/Events/OwnPostedKeyEvents.h"

#include <algorithm>

namespace hlv {

void OwnPostedKeyEvents::addObserver(Observer* observer) {
    if (std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void OwnPostedKeyEvents::removeObserver(Observer* observer) {
    std::erase(m_observers, observer);
}

// An observer may remove itself (or another) while being told; only those still there are told.
template <class F> void OwnPostedKeyEvents::notify(F tell) {
    for (Observer* observer : std::vector<Observer*>(m_observers))
        if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end())
            tell(*observer);
}

void OwnPostedKeyEvents::willPost() {
    notify([](Observer& observer) { observer.ownKeysWillBePosted(); });
}

void OwnPostedKeyEvents::didPost(const std::vector<Key>& keys) {
    notify([&](Observer& observer) { observer.ownKeysWerePosted(keys); });
}

} // namespace hlv
