#pragma once

#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>

namespace velk::test {

// Tells whether this thread's event loop kept turning while something was
// awaited on it: from construction on, a timer ticks every few milliseconds.
// A loop blocked for the whole wait delivers at most one tick for all the
// intervals it missed, so a wait that lasts a good many intervals and leaves
// fewer than `minTicks` ticks behind blocked the thread.
//
//     EventLoopChecker loop;
//     const Reply reply = await(slowRequest());   // lasts well over 10 x 5 ms
//     EXPECT_TRUE(loop.keptTurning());
class EventLoopChecker {
public:
    explicit EventLoopChecker(int minTicks = 10, std::chrono::milliseconds interval = std::chrono::milliseconds(5));
    EventLoopChecker(const EventLoopChecker &) = delete;
    EventLoopChecker &operator=(const EventLoopChecker &) = delete;

    int ticks() const { return m_ticks; }
    // Success once the timer has ticked at least `minTicks` times; the
    // failure names the count.
    ::testing::AssertionResult keptTurning() const;

private:
    QTimer m_timer;
    int m_ticks = 0;
    const int m_minTicks;
};

} // namespace velk::test
