#pragma once

#include "Async.h"
#include "Cancellation.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <QCoroTask>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace velk {

namespace detail {

// What the worker and the waiting coroutine share. The worker writes the
// value, then posts `finished`'s firing to the GUI thread, which alone
// touches `finished`.
template<typename T>
struct OffThreadState {
    std::atomic<bool> cancelled{false};
    std::optional<T> value;
    QPointer<Trigger> finished;
};

} // namespace detail

// Runs blocking work on a thread of `pool` and resumes the awaiting coroutine
// on the GUI thread once the work has returned, with the work's value; the
// GUI thread's event loop runs meanwhile. The work is handed a flag that is
// set once the token is cancelled, so it can give up at its next look: a
// cancelled token ends the wait at once with CancelledError, and the work's
// value is dropped.
template<typename T>
QCoro::Task<T> runOffThread(QThreadPool &pool, std::function<T(const std::atomic<bool> &cancelled)> work,
                            CancelToken token = {})
{
    token.throwIfCancelled();

    auto state = std::make_shared<detail::OffThreadState<T>>();
    Trigger finished;
    state->finished = &finished;

    pool.start([state, work = std::move(work)] {
        state->value.emplace(work(state->cancelled));
        if (QCoreApplication *app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app,
                [state] {
                    if (state->finished)
                        state->finished->fire();
                },
                Qt::QueuedConnection);
        }
    });

    enum { Finished, Cancelled };
    WaitAny wait;
    wait.onTrigger(&finished, Finished).onCancel(token, Cancelled);
    const int how = co_await wait;
    state->finished = nullptr;
    if (how == Cancelled) {
        state->cancelled.store(true);
        throw CancelledError();
    }
    co_return std::move(*state->value);
}

} // namespace velk
