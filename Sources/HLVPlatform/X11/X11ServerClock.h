#pragma once

#include <memory>

namespace hlv {

class X11Connection;

// The server's clock now, read from a property change on a window of ours (made at the first
// read): X requests that take a time want the server's, not ours. CurrentTime (0) when no change
// came back.
class X11ServerClock {
public:
    explicit X11ServerClock(std::shared_ptr<X11Connection> connection);
    ~X11ServerClock();
    X11ServerClock(const X11ServerClock&) = delete;
    X11ServerClock& operator=(const X11ServerClock&) = delete;

    unsigned long now();

private:
    std::shared_ptr<X11Connection> m_connection;
    unsigned long m_window = 0;
};

} // namespace hlv
