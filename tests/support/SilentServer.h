#pragma once

#include <QList>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

namespace velk::test {

// A TCP server on an ephemeral loopback port that accepts connections and
// never writes a byte: a peer that hangs. It counts the clients that let go.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    QString url(const QString &path) const;

    int accepted() const { return int(m_clients.size()); }
    int disconnects() const { return m_disconnects; }
    // Bytes received so far from every client.
    QByteArray received() const;

private:
    QTcpServer m_server;
    QList<QTcpSocket *> m_clients;
    int m_disconnects = 0;
};

// A loopback port that nothing listens on, reserved for this process: no
// other process is handed it by chance, but a server may be told to use it.
quint16 closedLoopbackPort();

} // namespace velk::test
