#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QWebSocketServer>

#include <optional>
#include <utility>

class QTcpSocket;
class QWebSocket;

namespace velk::test {

// A WebSocket server on an ephemeral loopback port that plays a script:
// on connection, and whenever a JSON text message of a given "type"
// arrives, it sends the frames it was told to. It records the handshake
// headers, every message received, and the close code its client sent.
class ScriptedWebSocketServer : public QObject {
    Q_OBJECT
public:
    struct Frame {
        QByteArray payload;
        bool binary = false;
    };
    static Frame text(const QByteArray &json) { return Frame{json, false}; }
    static Frame binary(const QByteArray &data) { return Frame{data, true}; }

    ScriptedWebSocketServer();
    ~ScriptedWebSocketServer() override;

    quint16 port() const { return m_server.serverPort(); }
    QString url(const QString &pathAndQuery = QStringLiteral("/")) const;

    void onConnect(QList<Frame> frames) { m_onConnect = std::move(frames); }
    void onType(const QString &type, QList<Frame> frames) { m_onType.insert(type, std::move(frames)); }

    // Sends a close frame with the code and reason to every connected client.
    void closeClients(int code, const QString &reason);

    int connections() const { return m_connections; }
    int disconnects() const { return m_disconnects; }
    QString requestTarget() const { return m_requestTarget; }
    QList<std::pair<QByteArray, QByteArray>> handshakeHeaders() const { return m_headers; }
    // Text and binary messages received, in order (binary ones as their bytes).
    QStringList received() const { return m_received; }
    // The close code of the client's close frame, once one arrived.
    std::optional<int> closeCode() const { return m_closeCode; }

signals:
    // A client finished its handshake and was sent the connect frames.
    void clientConnected();

private:
    void accept();
    void send(QWebSocket *socket, const QList<Frame> &frames);

    QWebSocketServer m_server;
    QList<Frame> m_onConnect;
    QHash<QString, QList<Frame>> m_onType;
    int m_connections = 0;
    int m_disconnects = 0;
    QString m_requestTarget;
    QList<std::pair<QByteArray, QByteArray>> m_headers;
    QStringList m_received;
    std::optional<int> m_closeCode;
    QList<QWebSocket *> m_clients;
};

// A peer that completes the WebSocket handshake by hand and then writes
// the given raw bytes: broken frames, or nothing at all.
class RawWebSocketPeer : public QObject {
    Q_OBJECT
public:
    explicit RawWebSocketPeer(QByteArray afterHandshake);
    ~RawWebSocketPeer() override;

    quint16 port() const { return m_server.serverPort(); }
    QString url() const;
    int accepted() const { return m_accepted; }

private:
    QTcpServer m_server;
    QByteArray m_afterHandshake;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    int m_accepted = 0;
};

} // namespace velk::test
