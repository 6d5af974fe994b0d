#include "common/Async.h"

#include "support/EventLoopChecker.h"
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

namespace {

struct WorkLog {
    bool sawCancel = false;
    bool finished = false;
};

// Work that sleeps, notices cancellation (or not) and then takes `after` more
// to wind down, like a body that cleans up after it was told to stop.
QCoro::Task<int> work(std::chrono::milliseconds length, std::chrono::milliseconds after, bool fail,
                      std::shared_ptr<WorkLog> log, CancelToken token)
{
    const bool slept = co_await sleepUnlessCancelled(length, token);
    log->sawCancel = !slept;
    if (!slept)
        co_await sleepUnlessCancelled(after, CancelToken());
    log->finished = true;
    if (fail)
        throw std::runtime_error("work failed");
    co_return 7;
}

} // namespace

TEST(WithDeadline, HandsOnTheWorksValueOrError)
{
    {
        CancelSource cancel;
        auto log = std::make_shared<WorkLog>();
        EXPECT_EQ(await(withDeadline(work(5ms, 0ms, false, log, cancel.token()), 2s, cancel)), 7);
        EXPECT_FALSE(cancel.isCancelled());
    }
    {
        CancelSource cancel;
        auto log = std::make_shared<WorkLog>();
        const auto out = outcomeOf(withDeadline(work(5ms, 0ms, true, log, cancel.token()), 2s, cancel));
        EXPECT_EQ(out.what, QStringLiteral("work failed")) << "an error before the deadline is itself, not a timeout";
    }
}

TEST(WithDeadline, LateWorkIsCancelledAndAwaitedOrLeftRunning)
{
    struct Case {
        LateWork late;
        bool finishedWhenThrown;
    };
    for (const Case c : {Case{LateWork::AwaitAfterCancel, true}, Case{LateWork::LeaveRunning, false}}) {
        CancelSource cancel;
        auto log = std::make_shared<WorkLog>();
        bool finishedWhenThrown = false;
        auto race = [](QCoro::Task<int> raced, CancelSource source, LateWork late, std::shared_ptr<WorkLog> seen,
                       bool *finished) -> QCoro::Task<bool> {
            try {
                co_await withDeadline(std::move(raced), 50ms, source, late);
            } catch (const DeadlineExceeded &) {
                *finished = seen->finished;
                co_return true;
            }
            co_return false;
        };
        EventLoopChecker loop;
        EXPECT_TRUE(
            await(race(work(10s, 150ms, false, log, cancel.token()), cancel, c.late, log, &finishedWhenThrown)));
        // Waiting for the cancelled work lasts long enough to tell; the other
        // case ends at the 50 ms deadline, too soon to tell on a busy machine.
        if (c.late == LateWork::AwaitAfterCancel) {
            EXPECT_TRUE(loop.keptTurning());
        }
        EXPECT_TRUE(cancel.isCancelled());
        EXPECT_EQ(finishedWhenThrown, c.finishedWhenThrown);
        EXPECT_TRUE(spinUntil([&] { return log->finished; }, 2s)) << "left work still ends by itself";
        EXPECT_TRUE(log->sawCancel);
    }
}

TEST(DetachedWork, CountsWhatRunsAndDrains)
{
    DetachedWork owner;
    auto a = std::make_shared<WorkLog>();
    auto b = std::make_shared<WorkLog>();
    auto asVoid = [](QCoro::Task<int> task) -> QCoro::Task<void> { co_await std::move(task); };
    owner.start(asVoid(work(20ms, 0ms, false, a, CancelToken())));
    owner.start(asVoid(work(60ms, 0ms, true, b, CancelToken()))); // its error is swallowed
    EXPECT_EQ(owner.pending(), 2);
    await(owner.drained());
    EXPECT_EQ(owner.pending(), 0);
    EXPECT_TRUE(a->finished);
    EXPECT_TRUE(b->finished);
    await(owner.drained()); // nothing running: resumes at once
}
