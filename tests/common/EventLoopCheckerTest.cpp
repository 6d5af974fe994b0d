#include "support/EventLoopChecker.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using velk::test::EventLoopChecker;

namespace {

// Turns the loop only every `pace`, as a loop on a machine too busy to run
// it on time does, for `total`.
void turnLateFor(std::chrono::milliseconds pace, std::chrono::milliseconds total)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < total.count()) {
        std::this_thread::sleep_for(pace);
        QCoreApplication::processEvents();
    }
}

} // namespace

TEST(EventLoopChecker, TellsABlockedLoopFromOneThatTurnsLate)
{
    {
        EventLoopChecker loop;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(300ms); // the thread is held: its loop cannot turn
        QCoreApplication::processEvents();
        const ::testing::AssertionResult turned = loop.keptTurning();
        EXPECT_FALSE(turned);
        EXPECT_NE(std::string(turned.message()).find("blocked"), std::string::npos) << turned.message();
    }
    {
        // Held for most of the wait, turning only at its end.
        EventLoopChecker loop;
        std::this_thread::sleep_for(250ms);
        turnLateFor(5ms, 50ms);
        EXPECT_FALSE(loop.keptTurning());
    }
    {
        // A loop that turns three times slower than the thread beside it
        // wakes, as on a busy machine, is not blocked.
        EventLoopChecker loop;
        turnLateFor(15ms, 300ms);
        EXPECT_TRUE(loop.keptTurning());
    }
}

TEST(EventLoopChecker, AWaitTooShortToTellFails)
{
    EventLoopChecker loop;
    QCoreApplication::processEvents();
    const ::testing::AssertionResult turned = loop.keptTurning();
    EXPECT_FALSE(turned);
    EXPECT_NE(std::string(turned.message()).find("too short"), std::string::npos) << turned.message();
}
