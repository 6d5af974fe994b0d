#pragma once

#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace velk::test {

// Tells whether this thread's event loop kept turning while something was
// awaited on it. From construction on, a timer of this thread's loop ticks
// every few milliseconds, and a thread beside it wakes at the same pace; both
// note the time of each tick.
//
// A loop blocked by the wait is silent for the whole of it, while the thread
// beside it goes on waking. A loop that turns on a busy machine ticks late and
// less often than the thread beside it, but never falls silent for most of the
// wait. So the judgment rests on the loop's longest silence, not on how often
// it ticked: the loop was blocked when that silence covers at least half the
// time watched and the thread beside it woke a few times within it (a machine
// that holds up the whole process holds up both alike). The wait must last a
// good many intervals to tell; a shorter one fails as too short.
//
//     EventLoopChecker loop;
//     const Reply reply = await(slowRequest());   // lasts well over 10 x 5 ms
//     EXPECT_TRUE(loop.keptTurning());
class EventLoopChecker {
public:
    using Clock = std::chrono::steady_clock;

    explicit EventLoopChecker(std::chrono::milliseconds interval = std::chrono::milliseconds(5));
    ~EventLoopChecker();
    EventLoopChecker(const EventLoopChecker &) = delete;
    EventLoopChecker &operator=(const EventLoopChecker &) = delete;

    // Ticks of this thread's loop, and wake-ups of the thread beside it, so far.
    int ticks() const { return static_cast<int>(m_ticks.size()); }
    int wakeUps() const;
    // Success when the time watched lasted at least ten intervals and the
    // loop was not blocked (above); the failure names the silence and the
    // wake-ups within it.
    ::testing::AssertionResult keptTurning() const;

private:
    std::chrono::milliseconds m_interval;
    Clock::time_point m_start;
    QTimer m_timer;
    std::vector<Clock::time_point> m_ticks;
    mutable std::mutex m_wakeUpsLock;
    std::vector<Clock::time_point> m_wakeUps;
    std::atomic<bool> m_done{false};
    std::thread m_beside;
};

} // namespace velk::test
