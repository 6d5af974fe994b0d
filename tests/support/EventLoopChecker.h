#pragma once

#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velk::test {

// Tells whether this thread's event loop kept turning while something was
// awaited on it. From construction on, a timer of this thread's loop ticks
// every few milliseconds, and a thread beside it wakes at the same pace. A
// loop blocked for the wait delivers at most one tick for all the intervals
// it missed while the thread beside it goes on counting; a machine that
// stalls the whole process slows both alike, so a busy machine does not read
// as a blocked loop. Await something that lasts a good many intervals.
//
//     EventLoopChecker loop;
//     const Reply reply = await(slowRequest());   // lasts well over 10 x 5 ms
//     EXPECT_TRUE(loop.keptTurning());
class EventLoopChecker {
public:
    explicit EventLoopChecker(std::chrono::milliseconds interval = std::chrono::milliseconds(5));
    ~EventLoopChecker();
    EventLoopChecker(const EventLoopChecker &) = delete;
    EventLoopChecker &operator=(const EventLoopChecker &) = delete;

    // Ticks of this thread's loop, and wake-ups of the thread beside it, so far.
    int ticks() const { return m_ticks; }
    int wakeUps() const { return m_wakeUps.load(); }
    // Success when the loop ticked at least three times and at least half as
    // often as the thread beside it woke; the failure names both counts.
    ::testing::AssertionResult keptTurning() const;

private:
    QTimer m_timer;
    int m_ticks = 0;
    std::atomic<int> m_wakeUps{0};
    std::atomic<bool> m_done{false};
    std::thread m_beside;
};

} // namespace velk::test
