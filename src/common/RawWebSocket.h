#pragma once

#include "WebSocketSession.h"

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

class QSslSocket;

namespace velk {

// Why a raw WebSocket attempt failed, in the words of a URL-loading layer:
// a domain, a code and a sentence. TLS failures use the codes -1200
// (secure connection failed), -1201 (certificate expired), -1202
// (certificate untrusted), -1203 (unknown root), -1204 (not yet valid) and
// -1205 (client certificate rejected).
struct RawWebSocketFailure {
    QString domain;
    int code = 0;
    QString description;
    // The status of a refused upgrade; 0 when no upgrade reply came.
    int httpStatus = 0;

    // domain + " " + code + " " + description.
    QString text() const;
    bool isTlsFailure() const;
};

inline const QString kUrlErrorDomain = QStringLiteral("URLError");

struct RawWebSocketOptions {
    // Extra handshake headers, sent as given (e.g. Origin).
    QList<std::pair<QByteArray, QByteArray>> headers;
    // An HTTP proxy to tunnel through with CONNECT; none: the system's
    // proxy for the address (loopback never uses one).
    std::optional<QNetworkProxy> proxy;
    qint64 maxMessageBytes = kMaxWebSocketMessageBytes;
};

// A client WebSocket whose handshake is done by hand on a plain socket, for
// probes that must tell apart what stands in the way: it reports a refused
// upgrade with its real HTTP status, a proxy's refusal of the tunnel with
// the proxy's own reply, and a certificate that fails verification (never
// waived) with its issuer. After the upgrade it hands out text and binary
// messages (each up to the cap) and the peer's close. Everything ends once:
// by failed(), closed() or abort(). Lives on the GUI thread; has no timers
// of its own (the owner bounds it).
class RawWebSocket : public QObject {
    Q_OBJECT
public:
    explicit RawWebSocket(QObject *parent = nullptr);
    ~RawWebSocket() override;

    // Starts the attempt; the URL must be ws:// or wss:// with a host.
    void open(const QUrl &url, RawWebSocketOptions options = {});
    // Sends a close frame with 1001 when open, then drops the connection.
    // No signal follows.
    void goAway();

signals:
    void opened(QString protocol);
    void textMessage(QString text);
    void binaryMessage(QByteArray data);
    // The peer's close frame: its code (1005 when it had none) and reason bytes.
    void closed(int code, QByteArray reason);
    void failed(velk::RawWebSocketFailure failure);

private:
    enum class Stage { Idle, Tunnel, Tls, Upgrade, Open, Done };

    void onConnected();
    void onEncrypted();
    void onReadyRead();
    void onSocketError();
    void onDisconnected();
    void sendUpgrade();
    // hungUp: the proxy has closed, so its reply is all there is.
    void readTunnelReply(bool hungUp);
    void readUpgradeReply();
    void readFrames();
    void sendFrame(int opcode, const QByteArray &payload);
    void fail(int code, const QString &description, int httpStatus = 0);
    void finish();

    QSslSocket *m_socket = nullptr;
    Stage m_stage = Stage::Idle;
    QUrl m_url;
    RawWebSocketOptions m_options;
    bool m_secure = false;
    bool m_viaProxy = false;
    QByteArray m_key;
    QByteArray m_buffer;
    QByteArray m_message;
    int m_messageOpcode = 0;
    std::optional<RawWebSocketFailure> m_tlsFailure;
};

} // namespace velk

Q_DECLARE_METATYPE(velk::RawWebSocketFailure)
