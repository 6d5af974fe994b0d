#include "support/EventLoopChecker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include <cerrno>

#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using velk::test::EventLoopChecker;
using velk::test::judgeActivity;
using velk::test::ThreadActivity;
using velk::test::ThreadLook;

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

// Runs this thread's event loop, with nothing to do, for `total`.
void idleFor(std::chrono::milliseconds total)
{
    QEventLoop loop;
    QTimer::singleShot(total, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs on this thread until it has had `cpu` of CPU time, however long the
// machine makes that take.
void spinOnThisThreadFor(std::chrono::nanoseconds cpu)
{
    const auto used = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto until = used() + cpu;
    while (used() < until) {}
}

// The first CPU this thread may run on.
int firstAllowedCpu()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            return cpu;
    }
    return -1;
}

bool pinToCpu(int cpu)
{
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    return pthread_setaffinity_np(pthread_self(), sizeof only, &only) == 0;
}

// For `span` from its making, the machine runs this thread, and the processes
// it starts meanwhile, next to never: they are kept, at the lowest of
// priorities, to one CPU where threads spin. The spinning threads start
// before this thread lowers itself (a new thread takes its creator's
// priority) and stop by the clock (this thread may not run in time to stop
// them). Once gone, the thread runs where and how it ran, as far as it may,
// so that the other work of a busy machine holds it up no longer.
class MachineHoldingThisThread {
public:
    explicit MachineHoldingThisThread(std::chrono::milliseconds span)
    {
        const int cpu = firstAllowedCpu();
        if (cpu < 0)
            return;
        const auto end = std::chrono::steady_clock::now() + span;
        for (int i = 0; i < kHogs; ++i) {
            m_hogs.emplace_back([this, cpu, end] {
                if (!pinToCpu(cpu))
                    return;
                ++m_hogsPinned;
                while (std::chrono::steady_clock::now() < end)
                    ;
            });
        }
        CPU_ZERO(&m_allowed);
        pthread_getaffinity_np(pthread_self(), sizeof m_allowed, &m_allowed);
        const sched_param priority{};
        m_lowered = pinToCpu(cpu) && pthread_setschedparam(pthread_self(), SCHED_IDLE, &priority) == 0;
    }
    ~MachineHoldingThisThread() { release(); }
    MachineHoldingThisThread(const MachineHoldingThisThread &) = delete;
    MachineHoldingThisThread &operator=(const MachineHoldingThisThread &) = delete;

    // Waits for the spinning threads to stop and puts this thread back; true
    // when it was held as above.
    bool release()
    {
        if (m_hogs.empty())
            return m_held;
        for (std::thread &hog : m_hogs)
            hog.join();
        m_hogs.clear();
        m_held = m_lowered && m_hogsPinned.load() == kHogs;
        pthread_setaffinity_np(pthread_self(), sizeof m_allowed, &m_allowed);
        const sched_param priority{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &priority);
        return m_held;
    }

private:
    static constexpr int kHogs = 8;
    std::vector<std::thread> m_hogs;
    std::atomic<int> m_hogsPinned{0};
    cpu_set_t m_allowed{};
    bool m_lowered = false;
    bool m_held = false;
};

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
        EXPECT_NE(std::string(turned.message()).find("blocked outside its event loop"), std::string::npos)
            << turned.message();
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
    // Ten intervals of a second each: a busy machine that holds this thread
    // up between the two statements below never makes the wait long enough.
    EventLoopChecker loop(1s);
    QCoreApplication::processEvents();
    const ::testing::AssertionResult turned = loop.keptTurning();
    EXPECT_FALSE(turned);
    EXPECT_NE(std::string(turned.message()).find("too short"), std::string::npos) << turned.message();
}

// A loop whose thread the machine does not run for most of the wait, while
// the thread beside it goes on: the loop's thread, at the lowest of
// priorities, shares its only CPU with threads that spin. Its loop falls
// silent (for most of the wait as a rule; the scheduler may still give it a
// turn now and then), but nothing of its own blocked it.
TEST(EventLoopChecker, ALoopTheMachineHoldsUpIsNotBlocked)
{
    std::string verdict;
    bool turned = false;
    bool held = false;
    std::chrono::milliseconds stall{-1};
    QThread *loopThread = QThread::create([&] {
        EventLoopChecker loop;
        idleFor(30ms);
        {
            MachineHoldingThisThread machine(250ms);
            idleFor(250ms);
            held = machine.release();
        }
        idleFor(30ms);
        const ::testing::AssertionResult result = loop.keptTurning();
        turned = bool(result);
        verdict = result.message();
        stall = loop.longestStall();
    });
    loopThread->start();
    ASSERT_TRUE(loopThread->wait(QDeadlineTimer(30000)));
    delete loopThread;
    ASSERT_TRUE(held);
    EXPECT_TRUE(turned) << verdict;
    EXPECT_NE(verdict.find("held up by the machine"), std::string::npos) << verdict;
    // Held up, it did next to nothing of its own.
    EXPECT_GE(stall.count(), 0);
    EXPECT_LT(stall.count(), 50) << verdict;
}

// Starting a process, the loop's thread sleeps until the child has begun its
// program (posix_spawn shares the thread's memory until then). A child the
// machine does not run holds the thread that long; that is the machine's
// time, not the thread's own.
TEST(EventLoopChecker, AChildTheMachineDoesNotRunIsNotTheLoopsStall)
{
    const QByteArray program = QStandardPaths::findExecutable(QStringLiteral("true")).toLocal8Bit();
    ASSERT_FALSE(program.isEmpty());
    bool held = false;
    pid_t child = 0;
    int spawned = -1;
    std::chrono::milliseconds stall{-1};
    std::string described;
    QThread *loopThread = QThread::create([&] {
        EventLoopChecker loop;
        idleFor(30ms);
        {
            MachineHoldingThisThread machine(250ms);
            char name[] = "true";
            char *argv[] = {name, nullptr};
            spawned = posix_spawn(&child, program.constData(), nullptr, nullptr, argv, environ);
            idleFor(250ms);
            held = machine.release();
        }
        idleFor(30ms);
        stall = loop.longestStall();
        described = loop.describeLongestStall();
    });
    loopThread->start();
    ASSERT_TRUE(loopThread->wait(QDeadlineTimer(30000)));
    delete loopThread;
    if (spawned == 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    }
    ASSERT_EQ(spawned, 0);
    ASSERT_TRUE(held);
    EXPECT_GE(stall.count(), 0);
    EXPECT_LT(stall.count(), 50) << described;
}

// The longest stall is what the loop's own thread spent within one silence
// of its loop: work and blocking waits count, the loop's own wait does not.
TEST(EventLoopChecker, TheLongestStallIsWhatTheLoopsThreadSpentInOneSilence)
{
    struct Case {
        const char *name;
        std::function<void()> hold;
        long long atLeastMs;
        long long belowMs;
    };
    const Case cases[] = {
        {"idle in its loop", [] {}, 0, 20},
        {"120 ms of work of its own", [] { spinOnThisThreadFor(120ms); }, 110, 170},
        // Told from where the thread sits at each look: on a busy machine the
        // looks come late, and the end of the sleep can go as held up.
        {"asleep 120 ms outside its loop", [] { std::this_thread::sleep_for(120ms); }, 60, 170},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EventLoopChecker loop;
        idleFor(100ms);
        c.hold();
        idleFor(100ms);
        const std::chrono::milliseconds stall = loop.longestStall();
        EXPECT_GE(stall.count(), c.atLeastMs);
        EXPECT_LT(stall.count(), c.belowMs);
    }
}

// What one look at the loop's thread says of the time since the look before.
TEST(EventLoopChecker, JudgesWhatTheLoopsThreadDidFromWhereItSat)
{
    using namespace std::chrono;
    const steady_clock::time_point start = steady_clock::now();
    const ThreadLook before{start, 'S', SYS_poll, {0, 3, 5}, 1'000'000};
    const auto after = [&](char state, long syscall, long long third, long long cpuSpentNs) {
        return ThreadLook{start + 10ms, state, syscall, {0, 1, third}, before.cpuNanoseconds + cpuSpentNs};
    };
    struct Case {
        const char *name;
        ThreadLook now;
        ThreadActivity expected;
    };
    const Case cases[] = {
        {"asleep in its loop's poll, bounded by the tick", after('S', SYS_poll, 5, 100'000),
         ThreadActivity::IdleInItsLoop},
        {"asleep in a poll with nothing due", after('S', SYS_poll, 0, 0), ThreadActivity::IdleInItsLoop},
        {"asleep in a poll longer than the tick", after('S', SYS_poll, 30000, 0), ThreadActivity::Blocked},
        {"asleep in a poll without a timeout", after('S', SYS_poll, -1, 0), ThreadActivity::Blocked},
        {"asleep in ppoll, as a socket's own wait", after('S', SYS_ppoll, 0, 0), ThreadActivity::Blocked},
        {"asleep on a lock", after('S', SYS_futex, 0, 0), ThreadActivity::Blocked},
        {"asleep on a file lock", after('S', SYS_flock, 2, 0), ThreadActivity::Blocked},
        {"asleep in a sleep", after('S', SYS_clock_nanosleep, 0, 0), ThreadActivity::Blocked},
        {"waiting on the disk", after('D', -1, 0, 0), ThreadActivity::Blocked},
        {"ready to run, given little", after('R', -1, 0, 1'000'000), ThreadActivity::HeldUp},
        {"running most of the time", after('R', -1, 0, 6'000'000), ThreadActivity::Working},
        {"asleep in its loop after running most of the time", after('S', SYS_poll, 5, 9'000'000),
         ThreadActivity::Working},
        {"unreadable", ThreadLook{start + 10ms}, ThreadActivity::Blocked},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judgeActivity(before, c.now, 5ms), c.expected);
    }
}

// Of a time judged blocked, what counts as the thread's own: not its waits to
// run, nor those of a child it was starting.
TEST(EventLoopChecker, CountsAsBlockedOnlyWhatTheMachineDidNotHold)
{
    using namespace std::chrono;
    const steady_clock::time_point start = steady_clock::now();
    const auto look = [&](milliseconds at, milliseconds waited, long child = 0, char childState = '?',
                          milliseconds childRan = 0ms, milliseconds ran = 1ms) {
        ThreadLook seen{start + at, 'D', SYS_clone3, {}, nanoseconds(ran).count()};
        seen.waitedNanoseconds = nanoseconds(waited).count();
        seen.startingChild = child;
        seen.childState = childState;
        seen.childCpuNanoseconds = nanoseconds(childRan).count();
        return seen;
    };
    struct Case {
        const char *name;
        ThreadLook before;
        ThreadLook now;
        milliseconds expected;
    };
    const Case cases[] = {
        {"asleep all the time", look(0ms, 7ms), look(100ms, 7ms), 100ms},
        {"ready to run for most of it", look(0ms, 7ms), look(100ms, 87ms), 20ms},
        {"a new child, ready to run, that ran a little", look(0ms, 7ms), look(100ms, 7ms, 42, 'R', 3ms), 3ms},
        {"a new child that ran all along", look(0ms, 7ms), look(100ms, 7ms, 42, 'R', 100ms), 100ms},
        {"a new child waiting on the disk", look(0ms, 7ms), look(100ms, 7ms, 42, 'D', 1ms), 100ms},
        {"the same child, ready to run", look(0ms, 7ms, 42, 'R', 4ms), look(100ms, 7ms, 42, 'R', 34ms), 30ms},
        {"another child than at the look before", look(0ms, 7ms, 41, 'R', 50ms), look(100ms, 7ms, 42, 'R', 10ms), 10ms},
        {"its own wait and the child's", look(0ms, 7ms), look(100ms, 67ms, 42, 'R', 60ms), 40ms},
        {"its own work, then a new child ready to run", look(0ms, 7ms), look(100ms, 7ms, 42, 'R', 3ms, 21ms), 23ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(duration_cast<milliseconds>(velk::test::blockedOfItsOwn(c.before, c.now)), c.expected);
    }
}
