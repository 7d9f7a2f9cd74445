#pragma once

#include <exception>

namespace hlv {

// Thrown by asynchronous work that stops because its caller asked it to (the stop_token
// handed to it was triggered).
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

} // namespace hlv
