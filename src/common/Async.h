#pragma once

#include "Cancellation.h"

#include <QObject>
#include <QCoreApplication>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <vector>

namespace velk {

// A one-shot event a coroutine can wait for. fire() is idempotent.
class Trigger : public QObject {
    Q_OBJECT
public:
    bool isFired() const { return m_fired; }
    void fire();

signals:
    void fired();

private:
    bool m_fired = false;
};

// Suspends a coroutine until the first of several events happens: a signal,
// a trigger, a timeout or a cancellation. Add the sources, then co_await the
// object; the result is the tag of the source that came first. The waiting
// coroutine is resumed from the event loop, never from inside the signal that
// ended the wait, so the sender may be destroyed by the resumed code.
class WaitAny {
public:
    WaitAny();
    ~WaitAny();
    WaitAny(const WaitAny &) = delete;
    WaitAny &operator=(const WaitAny &) = delete;

    template<typename Sender, typename Signal>
    WaitAny &onSignal(const Sender *sender, Signal signal, int tag)
    {
        if (!m_result && sender)
            m_connections.push_back(QObject::connect(sender, signal, m_context.get(), [this, tag] { finish(tag); }));
        return *this;
    }
    // Ends the wait at once when the trigger has fired already.
    WaitAny &onTrigger(Trigger *trigger, int tag);
    WaitAny &onTimeout(std::chrono::milliseconds timeout, int tag);
    // Ends the wait at once when the token is cancelled already.
    WaitAny &onCancel(const CancelToken &token, int tag);

    struct Awaiter {
        WaitAny *wait;
        bool await_ready() const noexcept { return wait->m_result.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) { wait->m_handle = handle; }
        int await_resume() const { return *wait->m_result; }
    };
    Awaiter operator co_await() { return Awaiter{this}; }

private:
    void finish(int tag);

    std::unique_ptr<QObject> m_context;
    QTimer *m_timer = nullptr;
    std::vector<QMetaObject::Connection> m_connections;
    std::optional<int> m_result;
    std::coroutine_handle<> m_handle;
};

// Sleeps for the given time; throws CancelledError when the token is (or gets) cancelled.
QCoro::Task<void> sleepFor(std::chrono::milliseconds duration, CancelToken token);

// Sleeps for the given time or until the token is cancelled, whichever is first.
// Returns false when the sleep was cut short by cancellation. Never throws.
QCoro::Task<bool> sleepUnlessCancelled(std::chrono::milliseconds duration, CancelToken token);

// Waits until the trigger fires (at once when it has fired already).
QCoro::Task<void> waitFired(Trigger *trigger);

} // namespace velk
