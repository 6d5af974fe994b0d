#pragma once

#include <QTimer>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::test {

// What the loop's thread was doing over the time up to one look at it.
enum class ThreadActivity {
    IdleInItsLoop, // asleep in its event loop's own wait, bounded by the loop's next timer
    HeldUp,        // runnable, but the machine gave it little of a CPU
    Working,       // running on a CPU most of the time
    Blocked,       // asleep anywhere but in its event loop's own wait
};

// One look at a thread, from /proc: its scheduling state, the system call it
// sits in, the CPU time it has had and the time it has waited to run.
struct ThreadLook {
    std::chrono::steady_clock::time_point at;
    char state = '?';                // R, S, D, ... ('?' when unreadable)
    long syscall = -1;               // the call it sits in; -1 when running or unreadable
    std::array<long long, 3> args{}; // the call's first three arguments
    long long cpuNanoseconds = -1;   // -1 when unreadable
    long long waitedNanoseconds = 0; // ready to run but not run, so far
    // While the thread starts a process that shares its memory (posix_spawn),
    // it waits until that child has begun its program: the child (0 when
    // there is none), its state and the CPU time it has had.
    long startingChild = 0;
    char childState = '?';
    long long childCpuNanoseconds = 0;
};

// Judges the time since `previous` by what `now` shows. A loop's own wait is
// poll(2) with a timeout no longer than `tick` (its timer ticks that often);
// anything unreadable counts as blocked.
ThreadActivity judgeActivity(const ThreadLook &previous, const ThreadLook &now, std::chrono::milliseconds tick);

// Of the time since `previous` that `now` judges blocked, the part the thread
// sat blocked of its own: not the time it waited to run, nor the time a child
// it was starting waited to run, since on a busy machine both last as long as
// the machine makes them. While such a child is ready to run, the thread's
// own time is what it and the child ran.
std::chrono::nanoseconds blockedOfItsOwn(const ThreadLook &previous, const ThreadLook &now);

// Tells whether this thread's event loop kept turning while something was
// awaited on it. From construction on, a timer of this thread's loop ticks
// every few milliseconds, and a thread beside it wakes at the same pace and
// looks at this thread each time (ThreadLook).
//
// A loop blocked by the wait is silent for the whole of it: its thread sits in
// a call of its own (a lock, a sleep, a wait for one socket) or runs without
// coming back. A loop on a busy machine can fall silent too, for hundreds of
// milliseconds: its thread is asleep in the loop's own wait or ready to run,
// and the machine does not wake or run it on time, while the thread beside it
// goes on. So the loop was blocked when its longest silence covers at least
// half the time watched, the thread beside it looked a few times within it,
// and within it the loop's thread was working or blocked for at least half the
// time watched. The wait must last a good many intervals to tell; a shorter
// one fails as too short.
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
    // loop was not blocked (above); the failure names the silence and what
    // the loop's thread did within it.
    ::testing::AssertionResult keptTurning() const;
    // The longest the loop was held by its own thread: over each of the loop's
    // silences so far (between two ticks, or at either end), the CPU time its
    // thread used plus the time it sat blocked outside the loop's own wait.
    // Time the machine kept the thread, or a child it was starting, waiting
    // to run does not count, so a busy machine does not lengthen it. Blocking
    // is told from where the thread sits at each look, so it is good to about
    // the time between two looks (one interval, longer on a busy machine).
    std::chrono::milliseconds longestStall() const;
    // The same, with what the thread did in it: its time on a CPU, and the
    // time it sat blocked with the system calls it sat in.
    std::string describeLongestStall() const;

private:
    ThreadLook look() const;

    std::chrono::milliseconds m_interval;
    Clock::time_point m_start;
    QTimer m_timer;
    std::vector<Clock::time_point> m_ticks;
    // This thread's files under /proc, opened by this thread and read by the
    // one beside it (-1 when they could not be opened).
    int m_statFile = -1;
    int m_syscallFile = -1;
    int m_schedstatFile = -1;
    int m_childrenFile = -1;
    mutable std::mutex m_looksLock;
    std::vector<ThreadLook> m_looks;
    std::atomic<bool> m_done{false};
    std::thread m_beside;
};

} // namespace velk::test
