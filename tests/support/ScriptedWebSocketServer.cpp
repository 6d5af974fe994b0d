/*
 * Provides two loopback WebSocket peers for client tests. The scripted one lets QWebSocketServer
 * do the handshake, records what the client sends and replies with prepared frames on connection
 * or by message type. The raw one answers the upgrade request over plain TCP, so it can follow the
 * handshake with bytes no proper server would send. Both work through signals in the event loop of
 * their thread, so a test must keep that loop turning, and frames for the connection must be set
 * before the client arrives.
 */
#include "ScriptedWebSocketServer.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QWebSocket>

namespace velk::test {

ScriptedWebSocketServer::ScriptedWebSocketServer()
    : m_server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)
{
    // Port 0 asks the system for a free port, which port() and url() report afterwards.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QWebSocketServer::newConnection, this, &ScriptedWebSocketServer::accept);
}

ScriptedWebSocketServer::~ScriptedWebSocketServer()
{
    // Clients go first, quietly: their last signals must not reach a half-destroyed server.
    for (QWebSocket *socket : std::exchange(m_clients, {})) {
        // Cutting the handlers first keeps abort() from running the disconnect handler, which
        // would count the drop and schedule a second deletion of a socket deleted here.
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        delete socket;
    }
    m_server.close();
}

QString ScriptedWebSocketServer::url(const QString &pathAndQuery) const
{
    return QStringLiteral("ws://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery);
}

void ScriptedWebSocketServer::accept()
{
    while (QWebSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        ++m_connections;
        m_clients.append(socket);
        const QNetworkRequest request = socket->request();
        m_requestTarget = request.url().path()
            + (request.url().hasQuery() ? QLatin1Char('?') + request.url().query() : QString());
        m_headers.clear();
        for (const QByteArray &name : request.rawHeaderList())
            m_headers.append({name, request.rawHeader(name)});

        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &message) {
            m_received << message;
            // Text that is not a JSON object, or has no string "type", gives an empty type and
            // normally matches no script entry. The message is recorded either way.
            const QString type =
                QJsonDocument::fromJson(message.toUtf8()).object().value(QLatin1String("type")).toString();
            const auto it = m_onType.constFind(type);
            if (it != m_onType.constEnd())
                send(socket, *it);
        });
        // Binary messages are recorded but never trigger a scripted reply.
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this](const QByteArray &data) { m_received << QString::fromUtf8(data); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            ++m_disconnects;
            m_clients.removeAll(socket);
            // Deletion is deferred because this handler runs inside a signal of that very socket.
            socket->deleteLater();
        });
        // Emitted when a close frame arrived (not when the connection merely dropped).
        connect(socket, &QWebSocket::aboutToClose, this, [this, socket] { m_closeCode = int(socket->closeCode()); });
        // Sent only after the handlers are in place, and before clientConnected, so a test waiting
        // for that signal knows the frames are already queued.
        send(socket, m_onConnect);
        emit clientConnected();
    }
}

void ScriptedWebSocketServer::closeClients(int code, const QString &reason)
{
    for (QWebSocket *socket : m_clients)
        socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

void ScriptedWebSocketServer::send(QWebSocket *socket, const QList<Frame> &frames)
{
    for (const Frame &frame : frames) {
        if (frame.binary)
            socket->sendBinaryMessage(frame.payload);
        else
            socket->sendTextMessage(QString::fromUtf8(frame.payload));
    }
}

RawWebSocketPeer::RawWebSocketPeer(QByteArray afterHandshake) : m_afterHandshake(std::move(afterHandshake))
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            ++m_accepted;
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                // The request may arrive in pieces, so bytes gather per socket until the blank
                // line that ends the headers.
                QByteArray &buffer = m_buffers[socket];
                buffer += socket->readAll();
                const qsizetype end = buffer.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                QByteArray key;
                for (const QByteArray &line : buffer.left(end).split('\n')) {
                    // Header names are matched without regard to case, but the key is cut from the
                    // original line because its case matters. trimmed() also drops the carriage
                    // return left by the split.
                    if (line.toLower().startsWith("sec-websocket-key:"))
                        key = line.mid(line.indexOf(':') + 1).trimmed();
                }
                // This ends the life of the buffer reference above; nothing below may use it.
                m_buffers.remove(socket);
                // The WebSocket standard has the server prove it read the key by hashing it with
                // this fixed text; a client rejects the handshake if the value does not match.
                const QByteArray accept = QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                                   QCryptographicHash::Sha1)
                                              .toBase64();
                socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: "
                              + accept + "\r\n\r\n" + m_afterHandshake);
                // From here on the client's frames stay unread, so pings and close frames get no
                // answer.
                disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
            });
        }
    });
}

RawWebSocketPeer::~RawWebSocketPeer()
{
    // The accepted sockets are direct children of this object. The list is a copy, so deleting
    // them while walking it is fine, and disconnecting first keeps the read handler away from
    // members being torn down.
    for (QTcpSocket *socket : findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly)) {
        QObject::disconnect(socket, nullptr, this, nullptr);
        delete socket;
    }
}

QString RawWebSocketPeer::url() const
{
    return QStringLiteral("ws://127.0.0.1:%1/").arg(port());
}

} // namespace velk::test
