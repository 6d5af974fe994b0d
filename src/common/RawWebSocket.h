#pragma once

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

inline constexpr qint64 kMaxWebSocketMessageBytes = 1024 * 1024;
// Close codes this side sends or reports.
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseTooLarge = 1009;
// Reported, never sent: the connection ended without a close frame.
inline constexpr int kCloseAbnormal = 1006;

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
    // The socket's own words when a socket error ended the attempt.
    QString socketError;
    // The close code this side sent for a broken or oversized message; 0: none.
    int closeCodeSent = 0;
    // The issuer of the certificate that failed verification, if one did.
    QString certificateIssuer;

    // domain + " " + code + " " + description.
    QString text() const;
    bool isTlsFailure() const;
};

inline const QString kUrlErrorDomain = QStringLiteral("URLError");

struct RawWebSocketOptions {
    // Extra handshake headers, sent as given (e.g. Origin).
    QList<std::pair<QByteArray, QByteArray>> headers;
    // The proxy to go through; none: the proxy proxyForUrl names for the
    // address (loopback never uses one). An HTTP proxy is tunnelled through
    // with CONNECT, its user and password, when it has them, going along; a
    // SOCKS 5 proxy is spoken to by the socket itself.
    std::optional<QNetworkProxy> proxy;
    qint64 maxMessageBytes = kMaxWebSocketMessageBytes;
};

// A client WebSocket whose handshake is done by hand on a plain socket, for
// probes that must tell apart what stands in the way: it reports a refused
// upgrade with its real HTTP status, a proxy's refusal of the tunnel with
// the proxy's own reply, and a certificate that fails verification (never
// waived) with its issuer. After the upgrade it hands out text and binary
// messages (each up to the cap), sends text messages, and reports the
// peer's close. Everything ends once: by failed(), closed(), goAway() or
// abort(). Lives on the GUI thread; has no timers of its own (the owner
// bounds it, also the wait after close()).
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
    // Sends a close frame with the code and reason when open; the peer's
    // answer then comes as closed(), or closed(1006) when the connection
    // ends without one. Messages arriving meanwhile are dropped. Before the
    // upgrade it drops the attempt like abort().
    void close(int code, const QString &reason = {});
    // Drops the connection without a close frame. No signal follows.
    void abort();
    // Sends one text message; false when the socket is not open.
    bool sendText(const QString &text);

    bool isOpen() const { return m_stage == Stage::Open; }
    bool hasEnded() const { return m_stage == Stage::Done; }

signals:
    void opened(QString protocol);
    void textMessage(QString text);
    void binaryMessage(QByteArray data);
    // The peer's close frame: its code (1005 when it had none) and reason bytes.
    void closed(int code, QByteArray reason);
    void failed(velk::RawWebSocketFailure failure);

private:
    enum class Stage { Idle, Tunnel, Tls, Upgrade, Open, Closing, Done };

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
    // False when the bytes could not be handed to the socket.
    bool sendFrame(int opcode, const QByteArray &payload);
    void sendClose(int code, const QString &reason);
    void fail(int code, const QString &description, int httpStatus = 0);
    void fail(RawWebSocketFailure failure);
    // Fails with a close frame of the code sent first (a broken or oversized message).
    void failWithClose(int code, int closeCode, const QString &description);
    // The connection ended while this side's close frame awaited its answer.
    void endClosing();
    void finish();

    QSslSocket *m_socket = nullptr;
    Stage m_stage = Stage::Idle;
    QUrl m_url;
    RawWebSocketOptions m_options;
    bool m_secure = false;
    bool m_viaProxy = false;
    // The Proxy-Authorization value for CONNECT; never logged.
    QByteArray m_proxyAuthorization;
    // The SOCKS proxy the socket goes through, if it does.
    std::optional<QNetworkProxy> m_socksProxy;
    // The HTTP proxy tunnelled through, if it is.
    std::optional<QNetworkProxy> m_httpProxy;
    // The socket reached the server (through the SOCKS proxy, if any).
    bool m_reachedServer = false;
    QByteArray m_key;
    QByteArray m_buffer;
    QByteArray m_message;
    int m_messageOpcode = 0;
    std::optional<RawWebSocketFailure> m_tlsFailure;
};

} // namespace velk

Q_DECLARE_METATYPE(velk::RawWebSocketFailure)
