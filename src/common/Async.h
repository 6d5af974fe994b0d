#pragma once

#include "Cancellation.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

namespace velk {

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

// Steps that must not overlap, granted one at a time in the order they were
// asked for. Every take() that resumed is followed by exactly one end().
class StepTurns {
public:
    QCoro::Task<void> take();
    // Hands the turn straight to the next caller, if any.
    void end();
    // Turns granted so far.
    quint64 taken() const { return m_taken; }

private:
    bool m_running = false;
    quint64 m_taken = 0;
    std::deque<std::shared_ptr<Trigger>> m_waiting;
};

// Thrown by withDeadline when the time ran out before the work finished.
class DeadlineExceeded : public std::runtime_error {
public:
    explicit DeadlineExceeded(std::chrono::milliseconds timeout);
    std::chrono::milliseconds timeout() const { return m_timeout; }

private:
    std::chrono::milliseconds m_timeout;
};

// What withDeadline does with work that is still running at the deadline.
enum class LateWork {
    // Cancel it and wait until it has returned; its result is dropped.
    AwaitAfterCancel,
    // Cancel it and return at once; it finishes on its own, unobserved.
    LeaveRunning,
};

namespace detail {

template<typename T>
using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template<typename T>
struct DeadlineRace {
    std::optional<StoredValue<T>> value;
    std::exception_ptr error;
    Trigger done;
};

template<typename T>
QCoro::Task<void> settleInto(QCoro::Task<T> work, std::shared_ptr<DeadlineRace<T>> race)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            race->value.emplace();
        } else {
            race->value.emplace(co_await std::move(work));
        }
    } catch (...) {
        race->error = std::current_exception();
    }
    race->done.fire();
}

} // namespace detail

// Races started work against a deadline. The work must have been started
// with a token of `cancelWork`. When the work finishes first, its value or
// error is handed on. When the deadline comes first, `cancelWork` is
// cancelled, the late work is treated as `late` says, and DeadlineExceeded is
// thrown.
template<typename T>
QCoro::Task<T> withDeadline(QCoro::Task<T> work, std::chrono::milliseconds timeout, CancelSource cancelWork,
                            LateWork late = LateWork::AwaitAfterCancel)
{
    auto race = std::make_shared<detail::DeadlineRace<T>>();
    QCoro::Task<void> settle = detail::settleInto(std::move(work), race);

    constexpr int finished = 0;
    constexpr int timedOut = 1;
    WaitAny wait;
    wait.onTrigger(&race->done, finished).onTimeout(timeout, timedOut);
    const int first = co_await wait;
    if (first == timedOut)
        cancelWork.cancel();
    if (first == finished || late == LateWork::AwaitAfterCancel)
        co_await std::move(settle);
    if (first == timedOut)
        throw DeadlineExceeded(timeout);
    if (race->error)
        std::rethrow_exception(race->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*race->value);
}

// The one owner of work that nobody awaits (queued deletes, deferred stops,
// background checks): it keeps count of what is still running so tests can
// wait for all of it. The app never waits for it: quitting abandons what
// still runs. Errors of such work are swallowed; the work reports through
// its own channels.
class DetachedWork : public QObject {
    Q_OBJECT
public:
    explicit DetachedWork(QObject *parent = nullptr) : QObject(parent) {}

    void start(QCoro::Task<void> work);
    int pending() const { return m_pending; }
    // Resumes once nothing started here is still running.
    QCoro::Task<void> drained();

signals:
    void idle();

private:
    static QCoro::Task<void> run(QCoro::Task<void> work, QPointer<DetachedWork> owner);
    void finishedOne();

    int m_pending = 0;
};

} // namespace velk
