#include "WebSocketSession.h"

#include "Async.h"

namespace velk {

namespace {

using Clock = std::chrono::steady_clock;

QString seconds(std::chrono::milliseconds duration)
{
    const double s = std::chrono::duration<double>(duration).count();
    return QString::number(s, 'g', 3) + QLatin1Char('s');
}

QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'g', 3) + QStringLiteral(" MiB");
}

} // namespace

WebSocketError::WebSocketError(Kind kind, const QString &description)
    : std::runtime_error(description.toStdString()), m_kind(kind)
{
}

WebSocketSession::WebSocketSession(QObject *parent) : QObject(parent)
{
    m_connectDeadline.setSingleShot(true);
    m_connectDeadline.setTimerType(Qt::PreciseTimer);
    connect(&m_connectDeadline, &QTimer::timeout, this, &WebSocketSession::onConnectDeadline);
}

WebSocketSession::~WebSocketSession()
{
    if (m_socket) {
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
}

void WebSocketSession::open(const QUrl &url, WebSocketOptions options)
{
    if (m_socket || m_ended)
        return;
    if (!url.isValid() || (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss"))
        || url.host().isEmpty()) {
        end(WebSocketError::Kind::Connect, QStringLiteral("Invalid WebSocket URL: ") + url.toString());
        return;
    }

    m_maxMessageBytes = options.maxMessageBytes;
    m_socket = new RawWebSocket(this);
    connect(m_socket, &RawWebSocket::opened, this, &WebSocketSession::onConnected);
    connect(m_socket, &RawWebSocket::textMessage, this, [this](const QString &text) {
        WebSocketMessage message;
        message.text = text;
        onMessage(std::move(message));
    });
    connect(m_socket, &RawWebSocket::binaryMessage, this, [this](const QByteArray &data) {
        WebSocketMessage message;
        message.binary = true;
        message.data = data;
        onMessage(std::move(message));
    });
    connect(m_socket, &RawWebSocket::closed, this, [this](int code, const QByteArray &reason) {
        if (!m_ended)
            endWithClose(code, QString::fromUtf8(reason));
    });
    connect(m_socket, &RawWebSocket::failed, this, &WebSocketSession::onFailed);

    RawWebSocketOptions raw;
    raw.headers = std::move(options.headers);
    raw.maxMessageBytes = m_maxMessageBytes;
    m_connectDeadline.start(options.connectTimeout);
    m_socket->open(url, std::move(raw));
}

void WebSocketSession::onConnected()
{
    m_connectDeadline.stop();
    if (m_ended)
        return;
    m_open = true;
    emit progressed();
}

void WebSocketSession::onMessage(WebSocketMessage message)
{
    if (m_ended)
        return;
    m_queue.push_back(std::move(message));
    emit progressed();
}

void WebSocketSession::endWithClose(int code, const QString &reason)
{
    m_closeCode = code;
    m_closeReason = reason;
    switch (code) {
    case kCloseTooLarge:
        end(WebSocketError::Kind::TooLarge,
            QStringLiteral("WebSocket message larger than %1").arg(mebibytes(m_maxMessageBytes)));
        return;
    case kCloseProtocolError:
    case 1003: // a data type the endpoint cannot take
        end(WebSocketError::Kind::Broken, QStringLiteral("WebSocket protocol error (%1): %2").arg(code).arg(reason));
        return;
    default: break;
    }
    QString description = QStringLiteral("WebSocket closed (code %1").arg(code);
    if (!reason.isEmpty())
        description += QStringLiteral(": ") + reason;
    end(WebSocketError::Kind::Closed, description + QLatin1Char(')'));
}

void WebSocketSession::onFailed(const RawWebSocketFailure &failure)
{
    m_connectDeadline.stop();
    if (!failure.certificateIssuer.isEmpty())
        m_rejectedIssuer = failure.certificateIssuer;
    if (m_ended)
        return;
    // A broken or oversized message: this side began the closing handshake.
    if (failure.closeCodeSent != 0) {
        endWithClose(failure.closeCodeSent, failure.description);
        return;
    }
    // The connection went down with no socket error and no close frame.
    const bool dropped = failure.code == -1005 && failure.socketError.isEmpty();
    if (m_open) {
        end(WebSocketError::Kind::Broken,
            dropped ? QStringLiteral("WebSocket connection lost")
                    : QStringLiteral("WebSocket connection lost: ") + failure.socketError);
        return;
    }
    QString description;
    if (failure.httpStatus != 0 && failure.httpStatus != 101)
        description = QStringLiteral("WebSocket handshake refused (HTTP %1)").arg(failure.httpStatus);
    else if (dropped)
        description = QStringLiteral("WebSocket connection closed during the handshake");
    else if (!failure.socketError.isEmpty())
        description = failure.socketError;
    else
        description = failure.description;
    end(WebSocketError::Kind::Connect, description);
}

void WebSocketSession::onConnectDeadline()
{
    if (m_open || m_ended)
        return;
    end(WebSocketError::Kind::TimedOut,
        QStringLiteral("WebSocket handshake timed out after %1")
            .arg(seconds(std::chrono::milliseconds(m_connectDeadline.interval()))));
    if (m_socket)
        m_socket->abort();
}

void WebSocketSession::end(WebSocketError::Kind kind, const QString &description)
{
    if (m_ended)
        return;
    m_ended = true;
    m_endKind = kind;
    m_endDescription = description;
    m_connectDeadline.stop();
    emit progressed();
}

QCoro::Task<bool> WebSocketSession::waitForProgress(std::optional<Clock::time_point> until, CancelToken token)
{
    enum { Progressed, TimedOut, Cancelled };
    WaitAny wait;
    wait.onSignal(this, &WebSocketSession::progressed, Progressed).onCancel(token, Cancelled);
    if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
        if (left.count() <= 0)
            co_return false;
        wait.onTimeout(left, TimedOut);
    }
    const int outcome = co_await wait;
    if (outcome == Cancelled) {
        abort();
        throw CancelledError();
    }
    co_return outcome == Progressed;
}

QCoro::Task<void> WebSocketSession::connected(CancelToken token)
{
    if (token.isCancelled()) {
        abort();
        throw CancelledError();
    }
    // The connect deadline ends the session, so this wait is bounded by it.
    while (!m_open && !m_ended)
        co_await waitForProgress(std::nullopt, token);
    if (!m_open)
        throw WebSocketError(m_endKind, m_endDescription);
}

QCoro::Task<WebSocketMessage> WebSocketSession::receive(std::chrono::milliseconds timeout, CancelToken token)
{
    if (token.isCancelled()) {
        abort();
        throw CancelledError();
    }
    const auto until = Clock::now() + timeout;
    while (m_queue.empty() && !m_ended) {
        if (!co_await waitForProgress(until, token) && m_queue.empty() && !m_ended) {
            throw WebSocketError(WebSocketError::Kind::TimedOut,
                                 QStringLiteral("Timed out after %1 waiting for a WebSocket message")
                                     .arg(seconds(timeout)));
        }
    }
    if (!m_queue.empty()) {
        WebSocketMessage message = std::move(m_queue.front());
        m_queue.pop_front();
        co_return message;
    }
    throw WebSocketError(m_endKind, m_endDescription);
}

void WebSocketSession::sendText(const QString &text)
{
    if (!isOpen())
        throw WebSocketError(WebSocketError::Kind::NotOpen,
                             m_ended ? m_endDescription : QStringLiteral("The WebSocket is not open yet"));
    if (!m_socket->sendText(text))
        throw WebSocketError(WebSocketError::Kind::Broken, QStringLiteral("Could not send on the WebSocket"));
}

QCoro::Task<void> WebSocketSession::close(int code, QString reason, std::chrono::milliseconds linger)
{
    if (!m_socket)
        co_return;
    if (!isOpen() || !m_socket->isOpen()) {
        abort();
        co_return;
    }
    m_socket->close(code, reason);
    endWithClose(code, reason);
    if (!m_socket->hasEnded()) {
        WaitAny wait;
        wait.onSignal(m_socket, &RawWebSocket::closed, 0)
            .onSignal(m_socket, &RawWebSocket::failed, 0)
            .onTimeout(linger, 1);
        co_await wait;
    }
    abort();
}

void WebSocketSession::abort()
{
    m_connectDeadline.stop();
    if (m_socket)
        m_socket->abort();
    end(WebSocketError::Kind::Closed, QStringLiteral("WebSocket closed"));
}

} // namespace velk
