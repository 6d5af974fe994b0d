#pragma once

#include "Cancellation.h"
#include "RawWebSocket.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>

namespace velk {

// One message as it arrived: text frames and binary frames share one queue.
struct WebSocketMessage {
    bool binary = false;
    QString text;    // a text message
    QByteArray data; // a binary message
};

// A WebSocket that could not be opened, broke, closed, or sent too much.
class WebSocketError : public std::runtime_error {
public:
    enum class Kind {
        // The handshake failed: refused, not a WebSocket, TLS, name lookup.
        Connect,
        // No handshake within the connect deadline, or no message within a receive deadline.
        TimedOut,
        // The peer closed the connection (its close code and reason are kept).
        Closed,
        // The connection dropped or the peer broke the protocol.
        Broken,
        // A message larger than the session's cap.
        TooLarge,
        // A send on a session that is not open.
        NotOpen,
    };
    WebSocketError(Kind kind, const QString &description);
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

struct WebSocketOptions {
    // Extra handshake headers, sent as given (e.g. Authorization).
    QList<std::pair<QByteArray, QByteArray>> headers;
    // From open() until the handshake has completed.
    std::chrono::milliseconds connectTimeout{8000};
    qint64 maxMessageBytes = kMaxWebSocketMessageBytes;
};

// One client WebSocket connection with deadlines of its own: open() starts
// the handshake, receive() hands out the next message of either kind, and
// the session ends once, by a failure, a close or close(). The socket
// belongs to the session; destroying the session drops the connection.
// Runs over a RawWebSocket (the HTTP proxy an HTTP request to the same
// host would take, if any, is tunnelled through). Lives on the GUI thread;
// certificates are always verified.
class WebSocketSession : public QObject {
    Q_OBJECT
public:
    explicit WebSocketSession(QObject *parent = nullptr);
    ~WebSocketSession() override;
    WebSocketSession(const WebSocketSession &) = delete;
    WebSocketSession &operator=(const WebSocketSession &) = delete;

    // Starts the handshake and returns at once; its failure shows up in the
    // next connected() or receive(). An invalid address ends the session.
    void open(const QUrl &url, WebSocketOptions options = {});

    // Waits until the handshake completed; throws WebSocketError when it
    // fails or misses the connect deadline, CancelledError (after dropping
    // the connection) when the token is cancelled.
    QCoro::Task<void> connected(CancelToken token = {});

    // The next message. Messages that arrived before the session ended are
    // still handed out; after that, the end is thrown as WebSocketError.
    // A receive that waits longer than `timeout` throws a TimedOut error and
    // leaves the session open. A cancelled token drops the connection and
    // throws CancelledError.
    QCoro::Task<WebSocketMessage> receive(std::chrono::milliseconds timeout, CancelToken token = {});

    // Queues one text message; throws WebSocketError when the session is not open.
    void sendText(const QString &text);

    // Sends a close frame with the code and reason and waits, up to
    // `linger`, for the connection to go down; then drops it. A session
    // that is still connecting is dropped at once. Never throws.
    QCoro::Task<void> close(int code, QString reason = {},
                            std::chrono::milliseconds linger = std::chrono::milliseconds(1000));

    // Drops the connection without a close frame.
    void abort();

    bool isOpen() const { return m_open && !m_ended; }
    bool hasEnded() const { return m_ended; }
    // The close code and reason of the closing handshake, once one began
    // (sent by the peer, or by this side for a broken or oversized message).
    std::optional<int> closeCode() const { return m_closeCode; }
    QString closeReason() const { return m_closeReason; }
    // The issuer of the certificate that failed verification, if one did.
    QString rejectedCertificateIssuer() const { return m_rejectedIssuer; }

signals:
    // A message was queued, the handshake completed, or the session ended.
    void progressed();

private:
    void onConnected();
    void onMessage(WebSocketMessage message);
    void onFailed(const RawWebSocketFailure &failure);
    void onConnectDeadline();
    // Ends with a closing handshake's code and reason, whoever began it.
    void endWithClose(int code, const QString &reason);
    void end(WebSocketError::Kind kind, const QString &description);
    // Waits for progressed() until the time (none: no limit); false when the time ran out.
    QCoro::Task<bool> waitForProgress(std::optional<std::chrono::steady_clock::time_point> until, CancelToken token);

    RawWebSocket *m_socket = nullptr; // a child of the session
    QTimer m_connectDeadline;
    qint64 m_maxMessageBytes = kMaxWebSocketMessageBytes;
    std::deque<WebSocketMessage> m_queue;
    bool m_open = false;
    bool m_ended = false;
    WebSocketError::Kind m_endKind = WebSocketError::Kind::Closed;
    QString m_endDescription;
    std::optional<int> m_closeCode;
    QString m_closeReason;
    QString m_rejectedIssuer;
};

} // namespace velk
