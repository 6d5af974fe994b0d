#include "EventLoopChecker.h"

namespace velk::test {

namespace {

// Fewer ticks than this cannot tell a turning loop from a blocked one: a
// loop blocked for the whole wait may still tick once before and once after.
constexpr int kFewestTicks = 3;

} // namespace

EventLoopChecker::EventLoopChecker(std::chrono::milliseconds interval)
    : m_beside([this, interval] {
          while (!m_done.load()) {
              std::this_thread::sleep_for(interval);
              ++m_wakeUps;
          }
      })
{
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { ++m_ticks; });
    m_timer.start(interval);
}

EventLoopChecker::~EventLoopChecker()
{
    m_done.store(true);
    m_beside.join();
}

::testing::AssertionResult EventLoopChecker::keptTurning() const
{
    const int wakeUps = m_wakeUps.load();
    if (m_ticks >= kFewestTicks && 2 * m_ticks >= wakeUps)
        return ::testing::AssertionSuccess()
            << "the event loop ticked " << m_ticks << " times beside " << wakeUps << " wake-ups";
    return ::testing::AssertionFailure() << "the event loop ticked only " << m_ticks
                                         << " times while a thread beside it woke " << wakeUps
                                         << " times: the awaiting thread was blocked";
}

} // namespace velk::test
