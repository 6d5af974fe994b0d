#include "common/Async.h"

#include "support/TestSupport.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

QCoro::Task<int> waitTriggerOrTimeout(Trigger *trigger, std::chrono::milliseconds timeout, CancelToken token)
{
    WaitAny wait;
    wait.onTrigger(trigger, 1).onTimeout(timeout, 2).onCancel(token, 3);
    co_return co_await wait;
}

QCoro::Task<bool> sleepThrows(std::chrono::milliseconds d, CancelToken token)
{
    try {
        co_await sleepFor(d, token);
    } catch (const CancelledError &) {
        co_return true;
    }
    co_return false;
}

} // namespace

TEST(WaitAny, FirstEventWins)
{
    Trigger fired;
    fired.fire();
    EXPECT_EQ(await(waitTriggerOrTimeout(&fired, 10s, {})), 1) << "an already-fired trigger ends the wait at once";

    Trigger never;
    EXPECT_EQ(await(waitTriggerOrTimeout(&never, 20ms, {})), 2);

    CancelSource cancelled;
    cancelled.cancel();
    EXPECT_EQ(await(waitTriggerOrTimeout(&never, 10s, cancelled.token())), 3);

    Trigger later;
    QTimer::singleShot(10ms, &later, &Trigger::fire);
    EXPECT_EQ(await(waitTriggerOrTimeout(&later, 10s, {})), 1);

    CancelSource cancelLater;
    QTimer::singleShot(10ms, [&] { cancelLater.cancel(); });
    EXPECT_EQ(await(waitTriggerOrTimeout(&never, 10s, cancelLater.token())), 3);
}

TEST(WaitAny, ResumedWaiterMayDestroyTheSender)
{
    // The waiter runs after the emitting call has returned, so deleting the
    // trigger from the resumed coroutine is safe.
    auto *trigger = new Trigger;
    bool done = false;
    auto task = [](Trigger *t, bool *flag) -> QCoro::Task<void> {
        co_await waitFired(t);
        delete t;
        *flag = true;
    }(trigger, &done);
    trigger->fire();
    EXPECT_FALSE(done) << "resumption is deferred to the event loop";
    await(std::move(task));
    EXPECT_TRUE(done);
}

TEST(Sleep, CancellationEndsASleepAtOnce)
{
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(await(sleepThrows(15ms, {})));
    EXPECT_GE(clock.elapsed(), 15);

    CancelSource source;
    QTimer::singleShot(10ms, [&] { source.cancel(); });
    clock.restart();
    EXPECT_TRUE(await(sleepThrows(10s, source.token())));
    EXPECT_LT(clock.elapsed(), 2000);

    EXPECT_TRUE(await(sleepThrows(10s, source.token()))) << "already cancelled";

    EXPECT_FALSE(await(sleepUnlessCancelled(10s, source.token())));
    EXPECT_TRUE(await(sleepUnlessCancelled(5ms, CancelToken())));
}

TEST(TestSupport, AwaitRethrowsWhatTheTaskThrew)
{
    auto failing = []() -> QCoro::Task<int> {
        co_await sleepFor(1ms, {});
        throw std::runtime_error("boom");
    };
    EXPECT_THROW(await(failing()), std::runtime_error);
    auto failingVoid = []() -> QCoro::Task<void> {
        co_await sleepFor(1ms, {});
        throw CancelledError();
    };
    EXPECT_THROW(await(failingVoid()), CancelledError);
}
