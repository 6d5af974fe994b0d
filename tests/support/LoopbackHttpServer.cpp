#include "LoopbackHttpServer.h"

#include <QSslServer>
#include <QTcpSocket>

namespace velk::test {

LoopbackHttpServer::LoopbackHttpServer() : m_server(std::make_unique<QTcpServer>())
{
    listen();
}

LoopbackHttpServer::LoopbackHttpServer(const QSslConfiguration &tls) : m_tls(true)
{
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(tls);
    m_server = std::move(server);
    listen();
}

void LoopbackHttpServer::listen()
{
    m_server->listen(QHostAddress::LocalHost, 0);
    // A TLS connection becomes pending only once its handshake is done.
    auto accept = [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                ++m_disconnects;
                m_buffers.remove(socket);
                socket->deleteLater();
            });
            if (socket->bytesAvailable() > 0)
                onReadable(socket);
        }
    };
    connect(m_server.get(), &QTcpServer::newConnection, this, accept);
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, accept);
}

QString LoopbackHttpServer::url(const QString &path) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port())
        .arg(path);
}

void LoopbackHttpServer::respond(const QString &path, int status, const QByteArray &body, const QByteArray &contentType)
{
    m_routes.insert(path, Route{Route::Fixed, status, body, contentType});
}

void LoopbackHttpServer::redirect(const QString &path, int status, const QString &location)
{
    m_routes.insert(path, Route{Route::Fixed, status, "moved", "text/plain", location.toUtf8()});
}

void LoopbackHttpServer::respondChunked(const QString &path, int status, const QByteArray &body)
{
    m_routes.insert(path, Route{Route::Chunked, status, body, "application/octet-stream"});
}

void LoopbackHttpServer::hang(const QString &path)
{
    m_routes.insert(path, Route{Route::Hang, 0, {}, {}});
}

void LoopbackHttpServer::holdConnections()
{
    m_server->pauseAccepting();
}

void LoopbackHttpServer::acceptConnections()
{
    m_server->resumeAccepting();
}

void LoopbackHttpServer::onReadable(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer.append(socket->readAll());
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;

    Request request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("content-length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
    }
    if (buffer.size() < headerEnd + 4 + contentLength)
        return;
    request.body = buffer.mid(headerEnd + 4, contentLength);
    buffer.clear();
    m_requests.append(request);

    const QString path = QString::fromUtf8(request.target).section(QLatin1Char('?'), 0, 0);
    const auto it = m_routes.constFind(path);
    const Route route = it == m_routes.constEnd() ? Route{Route::Fixed, 404, "not found", "text/plain"} : *it;
    if (route.kind == Route::Hang)
        return;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + " X\r\nContent-Type: " + route.contentType
        + "\r\nConnection: close\r\n";
    if (!route.location.isEmpty())
        head += "Location: " + route.location + "\r\n";
    if (route.kind == Route::Chunked) {
        socket->write(head + "Transfer-Encoding: chunked\r\n\r\n");
        constexpr qsizetype kChunk = 64 * 1024;
        for (qsizetype at = 0; at < route.body.size(); at += kChunk) {
            const QByteArray piece = route.body.mid(at, kChunk);
            socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        }
        socket->write("0\r\n\r\n");
    } else {
        socket->write(head + "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n\r\n" + route.body);
    }
    socket->disconnectFromHost();
}

} // namespace velk::test
