#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

namespace velk::test {

// True in the AddressSanitizer build, whose allocator keeps freed memory in
// quarantine, so memory footprints mean nothing there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

namespace detail {
template<typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
} // namespace detail

// How a task ended: with a value, or with the error it threw.
template<typename T>
struct Outcome {
    std::optional<detail::Stored<T>> value;
    std::exception_ptr error;
    // The error's description; empty when the task returned.
    QString what;

    template<typename E>
    bool threw() const
    {
        if (!error)
            return false;
        try {
            std::rethrow_exception(error);
        } catch (const E &) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

// Awaits the task inside a coroutine that catches: QCoro's waitFor never
// returns when the awaited task throws, so nothing else should await a task
// that may.
template<typename T>
QCoro::Task<Outcome<T>> settle(QCoro::Task<T> task)
{
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out.value.emplace();
        } else {
            out.value.emplace(co_await std::move(task));
        }
    } catch (const std::exception &e) {
        out.error = std::current_exception();
        out.what = QString::fromUtf8(e.what());
    } catch (...) {
        out.error = std::current_exception();
        out.what = QStringLiteral("unknown error");
    }
    co_return out;
}

// Runs the event loop until the task has finished and tells how it ended.
template<typename T>
Outcome<T> outcomeOf(QCoro::Task<T> task)
{
    return QCoro::waitFor(settle(std::move(task)));
}

// Runs the event loop until the task has finished and returns its result,
// or rethrows what the task threw.
template<typename T>
T await(QCoro::Task<T> task)
{
    Outcome<T> out = outcomeOf(std::move(task));
    if (out.error)
        std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*out.value);
}

// Spins the event loop until the predicate holds or the time runs out.
// Returns whether the predicate held.
bool spinUntil(const std::function<bool()> &predicate, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Spins the event loop for the given time.
void spinFor(std::chrono::milliseconds duration);

// The private temporary home folder of this test process.
QString testHome();

// The JSON objects of a file written one a line (a fixture's record); lines
// that are not one are left out, a missing file has none.
QList<QJsonObject> jsonLines(const QString &path);

// Records every Qt message (debug, info, warning, ...) written while it
// lives, and hands each on to the handler that was there before.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QStringList messages() const;
};

} // namespace velk::test
