#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>

namespace velk::test {

// Runs the event loop until the task has finished and returns its result.
template<typename T>
T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

// Spins the event loop until the predicate holds or the time runs out.
// Returns whether the predicate held.
bool spinUntil(const std::function<bool()> &predicate, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Spins the event loop for the given time.
void spinFor(std::chrono::milliseconds duration);

// The private temporary home folder of this test process.
QString testHome();

} // namespace velk::test
