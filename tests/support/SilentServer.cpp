#include "SilentServer.h"

#include <QTcpSocket>

namespace velk::test {

SilentServer::SilentServer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            m_clients.append(socket);
            QObject::connect(socket, &QTcpSocket::disconnected, [this] { ++m_disconnects; });
        }
    });
}

SilentServer::~SilentServer()
{
    for (QTcpSocket *socket : m_clients)
        socket->disconnect();
    m_server.close();
}

QString SilentServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

QByteArray SilentServer::received() const
{
    QByteArray all;
    for (QTcpSocket *socket : m_clients)
        all += socket->peek(socket->bytesAvailable());
    return all;
}

quint16 closedLoopbackPort()
{
    QTcpServer reserve;
    reserve.listen(QHostAddress::LocalHost, 0);
    const quint16 port = reserve.serverPort();
    reserve.close();
    return port;
}

} // namespace velk::test
