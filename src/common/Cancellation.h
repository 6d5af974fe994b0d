#pragma once

#include <QObject>

#include <memory>
#include <stdexcept>

namespace velk {

// A one-shot event: fire() sets it once and emits fired(); later calls do
// nothing. Cancellation scopes, finished work and test gates all use it.
// Lives on the GUI thread.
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

// Thrown by cancellable waits and requests once their scope was cancelled.
class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("Cancelled") {}
};

// What a body, probe or request sees of its scope: it can ask whether it was
// cancelled and react to the moment it is. A default token is never cancelled.
class CancelToken {
public:
    CancelToken() = default;
    explicit CancelToken(std::shared_ptr<Trigger> state) : m_state(std::move(state)) {}

    bool isCancelled() const { return m_state && m_state->isFired(); }
    void throwIfCancelled() const;

    // The trigger that fires on cancellation; null for a token that can never be cancelled.
    Trigger *state() const { return m_state.get(); }

private:
    std::shared_ptr<Trigger> m_state;
};

// Owner side of a cancellation scope.
class CancelSource {
public:
    CancelSource() : m_state(std::make_shared<Trigger>()) {}

    CancelToken token() const { return CancelToken(m_state); }
    void cancel() { m_state->fire(); }
    bool isCancelled() const { return m_state->isFired(); }

private:
    std::shared_ptr<Trigger> m_state;
};

} // namespace velk
