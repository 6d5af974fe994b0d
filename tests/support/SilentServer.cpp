#include "SilentServer.h"

#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    // Bound but never listening, and held until the process exits: a connect
    // is refused, and the kernel hands the port to no other ephemeral bind
    // (a test beside this one cannot pick it up by chance), while a server
    // that is told to listen there (with SO_REUSEADDR, as Qt, Node and Python
    // servers do) still can.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return 0;
    }
    return ntohs(address.sin_port);
}

} // namespace velk::test
