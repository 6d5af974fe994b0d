#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace velk::test {

namespace detail {

// QCoro's waitFor never returns when the awaited task throws, so the task
// is awaited inside a coroutine that catches and hands the error back.
template<typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T> *value, std::exception_ptr *error)
{
    try {
        value->emplace(co_await task);
    } catch (...) {
        *error = std::current_exception();
    }
}

inline QCoro::Task<void> captureVoid(QCoro::Task<void> task, std::exception_ptr *error)
{
    try {
        co_await task;
    } catch (...) {
        *error = std::current_exception();
    }
}

} // namespace detail

// Runs the event loop until the task has finished and returns its result,
// or rethrows what the task threw.
template<typename T>
T await(QCoro::Task<T> task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor(detail::captureVoid(std::move(task), &error));
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        QCoro::waitFor(detail::capture(std::move(task), &value, &error));
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
}

// Spins the event loop until the predicate holds or the time runs out.
// Returns whether the predicate held.
bool spinUntil(const std::function<bool()> &predicate, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Spins the event loop for the given time.
void spinFor(std::chrono::milliseconds duration);

// The private temporary home folder of this test process.
QString testHome();

} // namespace velk::test
