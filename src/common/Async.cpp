#include "Async.h"

namespace velk {

WaitAny::WaitAny() : m_context(std::make_unique<QObject>()) {}

WaitAny::~WaitAny()
{
    for (const auto &c : m_connections)
        QObject::disconnect(c);
}

WaitAny &WaitAny::onTrigger(Trigger *trigger, int tag)
{
    if (m_result)
        return *this;
    if (trigger->isFired()) {
        finish(tag);
        return *this;
    }
    return onSignal(trigger, &Trigger::fired, tag);
}

WaitAny &WaitAny::onTimeout(std::chrono::milliseconds timeout, int tag)
{
    if (m_result)
        return *this;
    if (!m_timer) {
        m_timer = new QTimer(m_context.get());
        m_timer->setSingleShot(true);
        m_timer->setTimerType(Qt::PreciseTimer);
    }
    m_connections.push_back(QObject::connect(m_timer, &QTimer::timeout, m_context.get(), [this, tag] { finish(tag); }));
    m_timer->start(timeout);
    return *this;
}

WaitAny &WaitAny::onCancel(const CancelToken &token, int tag)
{
    if (m_result)
        return *this;
    if (token.isCancelled()) {
        finish(tag);
        return *this;
    }
    if (Trigger *state = token.state())
        onTrigger(state, tag);
    return *this;
}

void WaitAny::finish(int tag)
{
    if (m_result)
        return;
    m_result = tag;
    for (const auto &c : m_connections)
        QObject::disconnect(c);
    m_connections.clear();
    if (m_timer)
        m_timer->stop();
    if (auto handle = std::exchange(m_handle, {})) {
        // Resume from the event loop, outside the emitting signal.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
}

QCoro::Task<void> sleepFor(std::chrono::milliseconds duration, CancelToken token)
{
    token.throwIfCancelled();
    WaitAny wait;
    wait.onTimeout(duration, 0).onCancel(token, 1);
    if (co_await wait == 1)
        throw CancelledError();
}

QCoro::Task<bool> sleepUnlessCancelled(std::chrono::milliseconds duration, CancelToken token)
{
    if (token.isCancelled())
        co_return false;
    WaitAny wait;
    wait.onTimeout(duration, 0).onCancel(token, 1);
    co_return co_await wait == 0;
}

QCoro::Task<void> waitFired(Trigger *trigger)
{
    WaitAny wait;
    wait.onTrigger(trigger, 0);
    co_await wait;
}

QCoro::Task<void> StepTurns::take()
{
    if (!m_running) {
        m_running = true;
        ++m_taken;
        co_return;
    }
    auto turn = std::make_shared<Trigger>();
    m_waiting.push_back(turn);
    co_await waitFired(turn.get());
    ++m_taken;
}

void StepTurns::end()
{
    if (m_waiting.empty()) {
        m_running = false;
        return;
    }
    auto next = m_waiting.front();
    m_waiting.pop_front();
    next->fire();
}

DeadlineExceeded::DeadlineExceeded(std::chrono::milliseconds timeout)
    : std::runtime_error("Deadline exceeded"), m_timeout(timeout)
{
}

void DetachedWork::start(QCoro::Task<void> work)
{
    ++m_pending;
    // The task runs on by itself; run() reports back while this owner lives.
    (void)run(std::move(work), QPointer<DetachedWork>(this));
}

QCoro::Task<void> DetachedWork::run(QCoro::Task<void> work, QPointer<DetachedWork> owner)
{
    try {
        co_await std::move(work);
    } catch (...) {
    }
    if (owner)
        owner->finishedOne();
}

void DetachedWork::finishedOne()
{
    if (--m_pending == 0)
        emit idle();
}

QCoro::Task<void> DetachedWork::drained()
{
    while (m_pending > 0) {
        WaitAny wait;
        wait.onSignal(this, &DetachedWork::idle, 0);
        co_await wait;
    }
}

} // namespace velk
