#pragma once

#include <QObject>

#include <memory>
#include <stdexcept>

namespace velk {

// Shared flag behind a cancellation scope. Lives on the GUI thread.
class CancelState : public QObject {
    Q_OBJECT
public:
    bool isCancelled() const { return m_cancelled; }
    void cancel();

signals:
    void cancelled();

private:
    bool m_cancelled = false;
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
    explicit CancelToken(std::shared_ptr<CancelState> state) : m_state(std::move(state)) {}

    bool isCancelled() const { return m_state && m_state->isCancelled(); }
    void throwIfCancelled() const;

    // The object that emits cancelled(); null for a token that can never be cancelled.
    CancelState *state() const { return m_state.get(); }

private:
    std::shared_ptr<CancelState> m_state;
};

// Owner side of a cancellation scope.
class CancelSource {
public:
    CancelSource() : m_state(std::make_shared<CancelState>()) {}

    CancelToken token() const { return CancelToken(m_state); }
    void cancel() { m_state->cancel(); }
    bool isCancelled() const { return m_state->isCancelled(); }

private:
    std::shared_ptr<CancelState> m_state;
};

} // namespace velk
