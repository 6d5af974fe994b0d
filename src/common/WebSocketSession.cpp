#include "WebSocketSession.h"

#include "Async.h"
#include "Http.h"

#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslError>
#include <QWebSocket>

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

// Qt words a refused upgrade as "...: Unhandled http status code: 401 (...)".
QString handshakeDescription(const QString &errorString)
{
    static const QRegularExpression status(QStringLiteral("status code: (\\d{3})"));
    const auto match = status.match(errorString);
    if (match.hasMatch())
        return QStringLiteral("WebSocket handshake refused (HTTP %1)").arg(match.captured(1));
    return errorString;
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
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket->setMaxAllowedIncomingMessageSize(quint64(m_maxMessageBytes));
    m_socket->setMaxAllowedIncomingFrameSize(quint64(m_maxMessageBytes));
    if (isLoopbackHost(url.host()))
        m_socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));

    connect(m_socket, &QWebSocket::connected, this, &WebSocketSession::onConnected);
    connect(m_socket, &QWebSocket::textMessageReceived, this,
            [this](const QString &text) { onMessage(WebSocketMessage{false, text, {}}); });
    connect(m_socket, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray &data) { onMessage(WebSocketMessage{true, {}, data}); });
    connect(m_socket, &QWebSocket::aboutToClose, this, &WebSocketSession::onAboutToClose);
    connect(m_socket, &QWebSocket::disconnected, this, &WebSocketSession::onDisconnected);
    connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, &WebSocketSession::onSocketError);
    // Certificates are verified and never waived; only the issuer is kept for the log.
    connect(m_socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
        for (const QSslError &e : errors) {
            if (!e.certificate().isNull()) {
                m_rejectedIssuer = e.certificate().issuerDisplayName();
                break;
            }
        }
    });

    QNetworkRequest request(url);
    for (const auto &[name, value] : options.headers)
        request.setRawHeader(name, value);
    m_connectDeadline.start(options.connectTimeout);
    m_socket->open(request);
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

void WebSocketSession::onAboutToClose()
{
    m_closeCode = int(m_socket->closeCode());
    m_closeReason = m_socket->closeReason();
    switch (m_socket->closeCode()) {
    case QWebSocketProtocol::CloseCodeTooMuchData:
        end(WebSocketError::Kind::TooLarge,
            QStringLiteral("WebSocket message larger than %1").arg(mebibytes(m_maxMessageBytes)));
        return;
    case QWebSocketProtocol::CloseCodeProtocolError:
    case QWebSocketProtocol::CloseCodeWrongDatatype:
        end(WebSocketError::Kind::Broken,
            QStringLiteral("WebSocket protocol error (%1): %2").arg(*m_closeCode).arg(m_closeReason));
        return;
    default:
        break;
    }
    QString description = QStringLiteral("WebSocket closed (code %1").arg(*m_closeCode);
    if (!m_closeReason.isEmpty())
        description += QStringLiteral(": ") + m_closeReason;
    end(WebSocketError::Kind::Closed, description + QLatin1Char(')'));
}

void WebSocketSession::onSocketError()
{
    if (m_ended)
        return;
    const QString text = m_socket->errorString();
    if (!m_open)
        end(WebSocketError::Kind::Connect, handshakeDescription(text));
    else
        end(WebSocketError::Kind::Broken, QStringLiteral("WebSocket connection lost: ") + text);
}

void WebSocketSession::onDisconnected()
{
    m_connectDeadline.stop();
    // The socket's error may be reported after this signal (a failed host
    // lookup comes right after it): use it when known, else give it one turn
    // of the event loop before settling for the plain text.
    if (m_socket->error() != QAbstractSocket::UnknownSocketError) {
        onSocketError();
        return;
    }
    QTimer::singleShot(0, this, [this] {
        if (m_ended)
            return;
        if (m_socket && m_socket->error() != QAbstractSocket::UnknownSocketError)
            onSocketError();
        else if (m_open)
            end(WebSocketError::Kind::Broken, QStringLiteral("WebSocket connection lost"));
        else
            end(WebSocketError::Kind::Connect, QStringLiteral("WebSocket connection closed during the handshake"));
    });
}

void WebSocketSession::onConnectDeadline()
{
    if (m_open || m_ended)
        return;
    end(WebSocketError::Kind::TimedOut,
        QStringLiteral("WebSocket handshake timed out after %1").arg(seconds(std::chrono::milliseconds(m_connectDeadline.interval()))));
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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now());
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
                                 QStringLiteral("Timed out after %1 waiting for a WebSocket message").arg(seconds(timeout)));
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
    const qint64 sent = m_socket->sendTextMessage(text);
    if (sent < text.toUtf8().size())
        throw WebSocketError(WebSocketError::Kind::Broken, QStringLiteral("Could not send on the WebSocket: ") + m_socket->errorString());
}

QCoro::Task<void> WebSocketSession::close(QWebSocketProtocol::CloseCode code, QString reason,
                                          std::chrono::milliseconds linger)
{
    if (!m_socket)
        co_return;
    if (!m_open || m_socket->state() != QAbstractSocket::ConnectedState) {
        abort();
        co_return;
    }
    m_socket->close(code, reason);
    if (m_socket->state() != QAbstractSocket::UnconnectedState) {
        WaitAny wait;
        wait.onSignal(m_socket, &QWebSocket::disconnected, 0).onTimeout(linger, 1);
        co_await wait;
    }
    abort();
}

void WebSocketSession::abort()
{
    m_connectDeadline.stop();
    if (m_socket && m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->abort();
    end(WebSocketError::Kind::Closed, QStringLiteral("WebSocket closed"));
}

} // namespace velk
