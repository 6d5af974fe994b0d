#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>

#include <memory>

class QTcpSocket;

namespace velk::test {

// A small HTTP/1.1 server on an ephemeral loopback port, inside the test
// process, for tests of the HTTP layer itself. Each path answers as told:
// a fixed reply, a chunked reply, or silence.
class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray target;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
    };

    LoopbackHttpServer();
    // Serves https with the given certificate and key instead.
    explicit LoopbackHttpServer(const QSslConfiguration &tls);

    quint16 port() const { return m_server->serverPort(); }
    QString url(const QString &path) const;

    void respond(const QString &path, int status, const QByteArray &body,
                 const QByteArray &contentType = "application/json");
    void respondChunked(const QString &path, int status, const QByteArray &body);
    void hang(const QString &path);
    // Answers with the status (a 3xx) and "Location: <location>".
    void redirect(const QString &path, int status, const QString &location);
    // Leaves new connections waiting in the listen queue, not accepted (over
    // TLS: no handshake begun), until acceptConnections().
    void holdConnections();
    void acceptConnections();

    const QList<Request> &requests() const { return m_requests; }
    int disconnects() const { return m_disconnects; }

private:
    struct Route {
        enum Kind { Fixed, Chunked, Hang } kind = Fixed;
        int status = 200;
        QByteArray body;
        QByteArray contentType;
        QByteArray location;
    };

    void listen();
    void onReadable(QTcpSocket *socket);

    std::unique_ptr<QTcpServer> m_server;
    bool m_tls = false;
    QHash<QString, Route> m_routes;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<Request> m_requests;
    int m_disconnects = 0;
};

} // namespace velk::test
