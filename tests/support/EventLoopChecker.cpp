#include "EventLoopChecker.h"

namespace velk::test {

EventLoopChecker::EventLoopChecker(int minTicks, std::chrono::milliseconds interval) : m_minTicks(minTicks)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { ++m_ticks; });
    m_timer.start(interval);
}

::testing::AssertionResult EventLoopChecker::keptTurning() const
{
    if (m_ticks >= m_minTicks)
        return ::testing::AssertionSuccess() << "the event loop turned " << m_ticks << " times";
    return ::testing::AssertionFailure() << "the event loop turned only " << m_ticks << " times while awaiting, fewer than "
                                         << m_minTicks << ": the thread was blocked";
}

} // namespace velk::test
