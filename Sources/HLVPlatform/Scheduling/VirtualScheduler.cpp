#include "HLVPlatform/Scheduling/VirtualScheduler.h"

#include <algorithm>
#include <vector>

namespace hlv {

VirtualScheduler::VirtualScheduler()
    : m_start(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)), m_now(m_start) {}

TimerHandle VirtualScheduler::after(Duration delay, std::function<void()> fn) {
    return schedule(delay, Duration::zero(), false, std::move(fn));
}

TimerHandle VirtualScheduler::every(Duration interval, std::function<void()> fn) {
    // A zero interval would never let time move on.
    return schedule(interval, std::max(interval, Duration(1)), true, std::move(fn));
}

TimerHandle VirtualScheduler::schedule(Duration delay, Duration interval, bool repeating,
                                       std::function<void()> fn) {
    auto state = std::make_shared<TimerHandle::State>();
    const auto due = m_now + std::max(delay, Duration::zero());
    m_queue.emplace(std::make_pair(due, m_sequence++),
                    Item{state, interval, repeating, std::make_shared<std::function<void()>>(std::move(fn))});
    // As with a stopped Qt timer, a cancelled item lets go of its work (and all it holds) at
    // once, not when it would have come up. Work running now keeps its own reference.
    state->cancel = [alive = std::weak_ptr<char>(m_alive), this, cancelled = state.get()] {
        if (alive.expired())
            return;
        std::vector<Item> removed;
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (it->second.state.get() == cancelled) {
                removed.push_back(std::move(it->second));
                it = m_queue.erase(it);
            } else {
                ++it;
            }
        }
        // Released only now, with the queue consistent: the work may cancel other timers.
    };
    return TimerHandle(state);
}

void VirtualScheduler::advance(Duration d) {
    const auto target = m_now + std::max(d, Duration::zero());
    while (!m_queue.empty()) {
        auto it = m_queue.begin();
        if (it->first.first > target)
            break;
        Item item = std::move(it->second);
        const auto due = it->first.first;
        m_queue.erase(it);
        if (!item.state->active)
            continue;
        moveTo(std::max(m_now, due));
        if (item.repeating) {
            m_queue.emplace(std::make_pair(due + item.interval, m_sequence++), item);
        } else {
            item.state->active = false;
        }
        (*item.fn)();
    }
    moveTo(target);
}

void VirtualScheduler::moveTo(TimePoint time) {
    m_wall.fetch_add(std::chrono::duration_cast<WallTime::duration>(time - m_now).count());
    m_now = time;
}

std::size_t VirtualScheduler::pendingCount() const {
    return static_cast<std::size_t>(
        std::count_if(m_queue.begin(), m_queue.end(), [](const auto& e) { return e.second.state->active; }));
}

} // namespace hlv
