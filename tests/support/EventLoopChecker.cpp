#include "EventLoopChecker.h"

#include <algorithm>

namespace velk::test {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Fewer intervals than this cannot tell a blocked loop from one that had
// nothing to wait for.
constexpr int kFewestIntervals = 10;
// Wake-ups of the thread beside the loop within the loop's silence that show
// the process itself was running meanwhile.
constexpr int kWakeUpsOfARunningProcess = 3;

long long ms(EventLoopChecker::Clock::duration d)
{
    return duration_cast<milliseconds>(d).count();
}

} // namespace

EventLoopChecker::EventLoopChecker(std::chrono::milliseconds interval)
    : m_interval(interval)
    , m_start(Clock::now())
    , m_beside([this, interval] {
          while (!m_done.load()) {
              std::this_thread::sleep_for(interval);
              const std::lock_guard<std::mutex> lock(m_wakeUpsLock);
              m_wakeUps.push_back(Clock::now());
          }
      })
{
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { m_ticks.push_back(Clock::now()); });
    m_timer.start(interval);
}

EventLoopChecker::~EventLoopChecker()
{
    m_done.store(true);
    m_beside.join();
}

int EventLoopChecker::wakeUps() const
{
    const std::lock_guard<std::mutex> lock(m_wakeUpsLock);
    return static_cast<int>(m_wakeUps.size());
}

::testing::AssertionResult EventLoopChecker::keptTurning() const
{
    const Clock::time_point end = Clock::now();
    const Clock::duration watched = end - m_start;
    if (watched < kFewestIntervals * m_interval)
        return ::testing::AssertionFailure() << "the wait lasted only " << ms(watched)
                                             << " ms: too short to tell whether the event loop kept turning";

    // The loop's longest silence: from the start to its first tick, between
    // two ticks, or from its last tick to now.
    Clock::time_point silenceFrom = m_start;
    Clock::time_point silenceTo = m_ticks.empty() ? end : m_ticks.front();
    Clock::time_point previous = m_start;
    for (const Clock::time_point tick : m_ticks) {
        if (tick - previous > silenceTo - silenceFrom) {
            silenceFrom = previous;
            silenceTo = tick;
        }
        previous = tick;
    }
    if (end - previous > silenceTo - silenceFrom) {
        silenceFrom = previous;
        silenceTo = end;
    }
    const Clock::duration silence = silenceTo - silenceFrom;

    int wakeUpsWithin = 0;
    {
        const std::lock_guard<std::mutex> lock(m_wakeUpsLock);
        wakeUpsWithin = static_cast<int>(std::count_if(m_wakeUps.begin(), m_wakeUps.end(), [&](Clock::time_point t) {
            return t > silenceFrom && t < silenceTo;
        }));
    }
    const bool blocked = 2 * silence >= watched && wakeUpsWithin >= kWakeUpsOfARunningProcess;
    if (!blocked)
        return ::testing::AssertionSuccess() << "the event loop ticked " << m_ticks.size() << " times in "
                                             << ms(watched) << " ms; its longest silence was " << ms(silence)
                                             << " ms";
    return ::testing::AssertionFailure() << "the event loop was silent for " << ms(silence) << " of "
                                         << ms(watched) << " ms while a thread beside it woke " << wakeUpsWithin
                                         << " times: the awaiting thread was blocked";
}

} // namespace velk::test
