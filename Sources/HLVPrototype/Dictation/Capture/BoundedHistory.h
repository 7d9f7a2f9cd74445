#pragma once

#include <array>
#include <cstddef>

namespace hlv {

// The last N values in arrival order, in fixed storage: the level statistics of the pause
// detection run once per 20 ms window and must not allocate while a recording streams in.
template <class T, std::size_t N> class BoundedHistory {
public:
    static constexpr std::size_t capacity = N;

    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    bool full() const { return m_count == N; }

    // Appends, dropping the oldest value when N are already held.
    void push(const T& value) {
        if (m_count == N) {
            m_storage[m_head] = value;
            m_head = (m_head + 1) % N;
            return;
        }
        m_storage[(m_head + m_count) % N] = value;
        ++m_count;
    }

    void popOldest() {
        if (m_count == 0)
            return;
        m_head = (m_head + 1) % N;
        --m_count;
    }

    void clear() {
        m_head = 0;
        m_count = 0;
    }

    // Index 0 is the oldest value held.
    const T& operator[](std::size_t index) const { return m_storage[(m_head + index) % N]; }
    const T& oldest() const { return (*this)[0]; }

    // Sum from the oldest to the newest value.
    T sum() const {
        T total{};
        for (std::size_t i = 0; i < m_count; ++i)
            total += (*this)[i];
        return total;
    }

private:
    std::array<T, N> m_storage{};
    std::size_t m_head = 0;
    std::size_t m_count = 0;
};

} // namespace hlv
