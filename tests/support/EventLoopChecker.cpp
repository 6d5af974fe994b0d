/*
 * Watches one thread's event loop from two sides: a timer on the loop records its ticks, while a
 * second thread samples the loop's thread through /proc files held open from construction to
 * destruction. look() takes one sample, judgeActivity() turns two neighbouring samples into a
 * verdict on the time between them, and the reports lay those verdicts over the gaps between
 * ticks. The samples are shared by both threads under m_looksLock; the ticks have no lock, so the
 * queries belong on the loop's own thread.
 */
#include "EventLoopChecker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velk::test {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Fewer intervals than this cannot tell a blocked loop from one that had
// nothing to wait for.
constexpr int kFewestIntervals = 10;
// Looks of the thread beside the loop within the loop's silence that show
// the process itself was running meanwhile.
constexpr int kWakeUpsOfARunningProcess = 3;

long long ms(EventLoopChecker::Clock::duration d)
{
    return duration_cast<milliseconds>(d).count();
}

int openOwnProcFile(const char *name)
{
    // thread-self stands for whichever thread makes the open call, so this must run on the thread
    // to be watched. The descriptor goes on naming that thread even when another one reads it.
    const std::string path = std::string("/proc/thread-self/") + name;
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// The whole of a /proc file, read afresh; empty when it cannot be read.
std::string readAgain(int fd)
{
    if (fd < 0)
        return {};
    char buffer[512];
    // Reading at offset 0 has the kernel produce the text anew and leaves the descriptor's
    // position alone, so one descriptor serves look after look.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return {};
    return std::string(buffer, size_t(n));
}

const char *activityName(ThreadActivity activity)
{
    switch (activity) {
    case ThreadActivity::IdleInItsLoop: return "idle in its event loop";
    case ThreadActivity::HeldUp: return "held up by the machine";
    case ThreadActivity::Working: return "working";
    case ThreadActivity::Blocked: return "blocked outside its event loop";
    }
    return "";
}

// The whole of a /proc file of records, read afresh: one read gives at most
// a page of them.
std::string readWhole(int fd)
{
    std::string whole;
    if (fd < 0)
        return whole;
    char buffer[4096];
    for (;;) {
        // The bytes gathered so far give the next offset. An error part-way ends the loop like the
        // end of the file does, and what was read before it is returned.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, off_t(whole.size()));
        if (n <= 0)
            return whole;
        whole.append(buffer, size_t(n));
    }
}

// "cpu-time run-delay timeslices" of a thread's schedstat, in nanoseconds.
bool readSchedstat(const std::string &text, long long &cpu, long long &waited)
{
    // The third number is not needed. After a false return the outputs may be half written, so
    // look() resets them.
    return std::sscanf(text.c_str(), "%lld %lld", &cpu, &waited) == 2;
}

bool startsAProcess(long syscall)
{
    return syscall == SYS_clone || syscall == SYS_clone3 || syscall == SYS_vfork;
}

} // namespace

// Takes the growth of the run delay off the wall time. With 10 ms between the looks and 4 ms more
// spent waiting to run, 6 ms are the thread's own.
std::chrono::nanoseconds blockedOfItsOwn(const ThreadLook &previous, const ThreadLook &now)
{
    using std::chrono::nanoseconds;
    const nanoseconds elapsed = now.at - previous.at;
    const nanoseconds waited(std::max(0LL, now.waitedNanoseconds - previous.waitedNanoseconds));
    nanoseconds own = std::max(nanoseconds(0), elapsed - waited);
    // A child in any other state leaves the figure as it is: only a child that is ready to run can
    // be waiting for the machine.
    if (now.startingChild > 0 && now.childState == 'R') {
        // A child seen at the look before as well ran the difference; a new
        // one began within this time. The thread's own work counts as ever.
        const long long childRan = now.startingChild == previous.startingChild
            ? now.childCpuNanoseconds - previous.childCpuNanoseconds
            : now.childCpuNanoseconds;
        const long long ran = std::max(0LL, now.cpuNanoseconds - previous.cpuNanoseconds) + std::max(0LL, childRan);
        // The CPU time is an upper bound here, never an addition. If 6 ms were left above, and the
        // thread ran 0.5 ms and the child 1 ms, the result is 1.5 ms.
        own = std::min(own, nanoseconds(ran));
    }
    return own;
}

// The order of the tests matters: unreadable looks go first so that -1 never enters the
// arithmetic, and the CPU share comes before the state, so a thread that ran for most of the time
// is Working even if it was caught asleep or queued.
ThreadActivity judgeActivity(const ThreadLook &previous, const ThreadLook &now, std::chrono::milliseconds tick)
{
    if (now.state == '?' || now.cpuNanoseconds < 0 || previous.cpuNanoseconds < 0)
        return ThreadActivity::Blocked;
    const long long elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now.at - previous.at).count();
    // Doubling avoids a division: over 5 ms, 2.5 ms of CPU time is enough for Working, while 1 ms
    // goes on to the state tests.
    if (2 * (now.cpuNanoseconds - previous.cpuNanoseconds) >= elapsed)
        return ThreadActivity::Working;
    if (now.state == 'R')
        return ThreadActivity::HeldUp;
    // The third argument of poll is its timeout in milliseconds. With a tick of 5, a timeout of 5
    // passes, while 6 or an endless wait (-1) does not, since the loop's own timer would have kept
    // it shorter.
    if (now.state == 'S' && now.syscall == SYS_poll && now.args[2] >= 0 && now.args[2] <= tick.count())
        return ThreadActivity::IdleInItsLoop;
    return ThreadActivity::Blocked;
}

// The /proc files are opened here, on the thread that constructs the checker, because that is the
// thread they will describe.
EventLoopChecker::EventLoopChecker(std::chrono::milliseconds interval)
    : m_interval(interval), m_start(Clock::now()), m_statFile(openOwnProcFile("stat")),
      m_syscallFile(openOwnProcFile("syscall")), m_schedstatFile(openOwnProcFile("schedstat")),
      m_childrenFile(openOwnProcFile("children"))
{
    // This first look needs no lock, as the second thread does not exist yet. It gives the next
    // look something to be compared with.
    m_looks.push_back(look());
    m_timer.setTimerType(Qt::PreciseTimer);
    // The slot runs on the loop's own thread, so a blocked loop records nothing and leaves a gap
    // in m_ticks.
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { m_ticks.push_back(Clock::now()); });
    m_timer.start(interval);
    // Started last, since the thread uses the descriptors, the lock and the list of looks at once.
    m_beside = std::thread([this, interval] {
        while (!m_done.load()) {
            std::this_thread::sleep_for(interval);
            // The look is taken before the lock, so a query never waits for the /proc reads, just
            // for the push.
            const ThreadLook seen = look();
            const std::lock_guard<std::mutex> lock(m_looksLock);
            m_looks.push_back(seen);
        }
    });
}

EventLoopChecker::~EventLoopChecker()
{
    // The flag must be set before the join, or the join would never return. The thread may first
    // finish its sleep and one more look. The files are closed after the join, so that it cannot
    // read a closed or reused descriptor.
    m_done.store(true);
    m_beside.join();
    for (const int fd : {m_statFile, m_syscallFile, m_schedstatFile, m_childrenFile}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Runs on the loop's thread once, in the constructor, and on the second thread from then on; both
// describe the loop's thread, as the descriptors are bound to it.
ThreadLook EventLoopChecker::look() const
{
    ThreadLook seen;
    seen.at = Clock::now();
    // "pid (name) S ...": the state follows the name's closing bracket.
    const std::string stat = readAgain(m_statFile);
    // Searched from the end because a name may hold brackets itself: in "42 (a) b) S 1" the last
    // bracket is the one before the state.
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd != std::string::npos && nameEnd + 2 < stat.size())
        seen.state = stat[nameEnd + 2];
    // "running", or the call's number and arguments in hex.
    const std::string call = readAgain(m_syscallFile);
    long long number = -1;
    // Four fields must match. The text "running" matches none, and a thread asleep outside a
    // system call shows fewer, so syscall stays -1 in both cases.
    if (std::sscanf(call.c_str(), "%lld %llx %llx %llx", &number, &seen.args[0], &seen.args[1], &seen.args[2]) == 4)
        seen.syscall = long(number);
    if (!readSchedstat(readAgain(m_schedstatFile), seen.cpuNanoseconds, seen.waitedNanoseconds)) {
        // A CPU time of -1 makes judgeActivity() answer Blocked for the spans on both sides of
        // this look.
        seen.cpuNanoseconds = -1;
        seen.waitedNanoseconds = 0;
    }
    // Asleep in a clone: the thread waits for the child it starts, the last
    // one it started, to begin its program.
    if (seen.state == 'D' && startsAProcess(seen.syscall)) {
        const std::string children = readWhole(m_childrenFile);
        // The list ends in a space, which is skipped to find the last number: in "120 134 " the
        // end is the 4, the space before it is at index 3, and the child is 134. A single child
        // has no space before it and is read from the start.
        const size_t end = children.find_last_not_of(" \n");
        if (end != std::string::npos) {
            const size_t space = children.find_last_of(' ', end);
            const long child = std::atol(children.c_str() + (space == std::string::npos ? 0 : space + 1));
            const std::string folder = "/proc/" + std::to_string(child) + "/";
            const int statFile = child > 0 ? ::open((folder + "stat").c_str(), O_RDONLY | O_CLOEXEC) : -1;
            const int schedstatFile = child > 0 ? ::open((folder + "schedstat").c_str(), O_RDONLY | O_CLOEXEC) : -1;
            const std::string stat = readAgain(statFile);
            const size_t nameEnd = stat.rfind(')');
            long long cpu = 0;
            long long waited = 0;
            // The child may be gone by now. Its three fields are set together or not at all, so a
            // startingChild above 0 means the other two were read as well.
            if (nameEnd != std::string::npos && nameEnd + 2 < stat.size()
                && readSchedstat(readAgain(schedstatFile), cpu, waited)) {
                seen.startingChild = child;
                seen.childState = stat[nameEnd + 2];
                seen.childCpuNanoseconds = cpu;
            }
            for (const int file : {statFile, schedstatFile}) {
                if (file >= 0)
                    ::close(file);
            }
        }
    }
    return seen;
}

int EventLoopChecker::wakeUps() const
{
    const std::lock_guard<std::mutex> lock(m_looksLock);
    // The constructor's own look is not a wake-up, so it is taken off.
    return static_cast<int>(m_looks.size()) - 1;
}

::testing::AssertionResult EventLoopChecker::keptTurning() const
{
    const Clock::time_point end = Clock::now();
    const Clock::duration watched = end - m_start;
    if (watched < kFewestIntervals * m_interval)
        return ::testing::AssertionFailure()
            << "the wait lasted only " << ms(watched) << " ms: too short to tell whether the event loop kept turning";

    // The loop's longest silence: from the start to its first tick, between
    // two ticks, or from its last tick to now.
    Clock::time_point silenceFrom = m_start;
    // Without a tick the whole time watched is one silence. Otherwise the search starts from the
    // stretch before the first tick.
    Clock::time_point silenceTo = m_ticks.empty() ? end : m_ticks.front();
    Clock::time_point previous = m_start;
    for (const Clock::time_point tick : m_ticks) {
        if (tick - previous > silenceTo - silenceFrom) {
            silenceFrom = previous;
            silenceTo = tick;
        }
        previous = tick;
    }
    // The stretch after the last tick is no gap between ticks, so it is compared separately. With
    // ticks at 5, 10 and 90 ms and the end at 100, the silence is the one from 10 to 90.
    if (end - previous > silenceTo - silenceFrom) {
        silenceFrom = previous;
        silenceTo = end;
    }
    const Clock::duration silence = silenceTo - silenceFrom;

    // What the loop's thread did within the silence: each look tells the
    // time since the one before; the time after the last look goes as it.
    int looksWithin = 0;
    std::map<ThreadActivity, Clock::duration> spent;
    {
        const std::lock_guard<std::mutex> lock(m_looksLock);
        std::optional<ThreadActivity> last;
        Clock::time_point covered = silenceFrom;
        // Splits the silence among the looks. For a silence from 10 to 90 ms and looks at 8, 30,
        // 60 and 95, the first is skipped, the others add 20, 30 and 30 ms, and two of them count
        // as within.
        for (size_t i = 1; i < m_looks.size(); ++i) {
            const ThreadLook &seen = m_looks[i];
            if (seen.at <= silenceFrom)
                continue;
            const ThreadActivity activity = judgeActivity(m_looks[i - 1], seen, m_interval);
            const Clock::time_point until = std::min(seen.at, silenceTo);
            spent[activity] += until - covered;
            covered = until;
            last = activity;
            if (seen.at >= silenceTo)
                break;
            ++looksWithin;
        }
        if (last && covered < silenceTo)
            spent[*last] += silenceTo - covered;
    }
    // Indexing adds a zero entry for an activity that was not seen; the text below leaves out
    // whatever is under 1 ms.
    const Clock::duration stuck = spent[ThreadActivity::Working] + spent[ThreadActivity::Blocked];

    std::string within;
    for (const auto &[activity, time] : spent) {
        if (ms(time) > 0)
            within += std::string(within.empty() ? "" : ", ") + activityName(activity) + " " + std::to_string(ms(time))
                + " ms";
    }
    // All three must hold. With 100 ms watched, a silence of 80 and 50 ms stuck pass the halves,
    // but fewer than three looks mean that the second thread was not running either, so the loop
    // is not blamed.
    const bool blocked = 2 * silence >= watched && looksWithin >= kWakeUpsOfARunningProcess && 2 * stuck >= watched;
    if (!blocked)
        return ::testing::AssertionSuccess() << "the event loop ticked " << m_ticks.size() << " times in "
                                             << ms(watched) << " ms; its longest silence was " << ms(silence) << " ms"
                                             << (within.empty() ? "" : " (its thread: " + within + ")");
    return ::testing::AssertionFailure() << "the event loop was silent for " << ms(silence) << " of " << ms(watched)
                                         << " ms, from " << ms(silenceFrom - m_start)
                                         << " ms on, while a thread beside it looked " << looksWithin
                                         << " times; its thread was " << within << ": the awaiting thread was blocked";
}

namespace {

// What one silence cost the loop's thread. The values in blockedIn add up to blockedSeconds, as
// both grow by the same amount.
struct Stall {
    double cpuSeconds = 0;
    double blockedSeconds = 0;
    std::map<long, double> blockedIn; // seconds blocked by the system call sat in (-1: not in one)

    double total() const { return cpuSeconds + blockedSeconds; }
};

} // namespace

// Over each silence of the loop, what its thread spent: of the time between
// two looks that it sat blocked, what was blocked of its own; else the CPU
// time it had in it.
static Stall longestStallOf(const std::vector<EventLoopChecker::Clock::time_point> &ticks,
                            EventLoopChecker::Clock::time_point start, const std::vector<ThreadLook> &looks,
                            std::chrono::milliseconds interval)
{
    using Seconds = std::chrono::duration<double>;
    const EventLoopChecker::Clock::time_point end = EventLoopChecker::Clock::now();
    // The start and the end frame the ticks, so n ticks give n + 1 silences, and no tick at all
    // gives one.
    std::vector<EventLoopChecker::Clock::time_point> bounds{start};
    bounds.insert(bounds.end(), ticks.begin(), ticks.end());
    bounds.push_back(end);

    Stall longest;
    size_t look = 1;
    for (size_t b = 1; b < bounds.size(); ++b) {
        const EventLoopChecker::Clock::time_point from = bounds[b - 1];
        const EventLoopChecker::Clock::time_point to = bounds[b];
        // The index only moves forward, since the bounds ascend. It rests on the first look after
        // the silence began, whose span may reach back before it.
        while (look < looks.size() && looks[look].at <= from)
            ++look;
        Stall held;
        for (size_t i = look; i < looks.size() && looks[i - 1].at < to; ++i) {
            const ThreadLook &before = looks[i - 1];
            const ThreadLook &now = looks[i];
            // A span that crosses a tick is shared out by overlap: looks at 8 and 14 ms against a
            // silence from 10 on overlap by 4 of 6 ms, so 3 ms of CPU time count as 2. Time after
            // the last look is not counted.
            const double overlap = Seconds(std::min(to, now.at) - std::max(from, before.at)).count();
            if (overlap <= 0)
                continue;
            const double wall = Seconds(now.at - before.at).count();
            if (judgeActivity(before, now, interval) == ThreadActivity::Blocked) {
                const double own = wall > 0 ? Seconds(blockedOfItsOwn(before, now)).count() / wall : 1.0;
                held.blockedSeconds += overlap * own;
                held.blockedIn[now.syscall] += overlap * own;
                continue;
            }
            // Both CPU times are readable here, because a span with an unreadable one was judged
            // Blocked above.
            if (wall > 0)
                held.cpuSeconds += overlap * double(now.cpuNanoseconds - before.cpuNanoseconds) / 1e9 / wall;
        }
        if (held.total() > longest.total())
            longest = held;
    }
    return longest;
}

std::chrono::milliseconds EventLoopChecker::longestStall() const
{
    // Held throughout, because the second thread may grow m_looks and move its elements meanwhile.
    const std::lock_guard<std::mutex> lock(m_looksLock);
    const Stall stall = longestStallOf(m_ticks, m_start, m_looks, m_interval);
    return std::chrono::milliseconds(std::llround(stall.total() * 1000));
}

std::string EventLoopChecker::describeLongestStall() const
{
    const std::lock_guard<std::mutex> lock(m_looksLock);
    const Stall stall = longestStallOf(m_ticks, m_start, m_looks, m_interval);
    // The figures are rounded one by one, so they need not add up: 1.4 ms on a CPU and 1.4 ms
    // blocked read as 3 ms in total, 1 and 1 in parts.
    std::string text = std::to_string(std::llround(stall.total() * 1000))
        + " ms: " + std::to_string(std::llround(stall.cpuSeconds * 1000)) + " ms on a CPU, "
        + std::to_string(std::llround(stall.blockedSeconds * 1000)) + " ms blocked";
    for (const auto &[call, seconds] : stall.blockedIn)
        text += std::string(" (") + (call < 0 ? "not in a system call" : "in system call " + std::to_string(call))
            + ": " + std::to_string(std::llround(seconds * 1000)) + " ms)";
    return text;
}

} // namespace velk::test
