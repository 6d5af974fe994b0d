/*
 * Runs the client side of one WebSocket connection over a QSslSocket, writing the proxy tunnel,
 * HTTP upgrade and frames itself. m_stage goes from Idle to Open, through Tunnel behind an HTTP
 * proxy and Tls for wss, and tells each socket slot what the bytes or error mean. Received bytes
 * collect in m_buffer; the tunnel, upgrade and frame readers take whole pieces from its front and
 * leave the rest for the next read. Failures meet in fail(), which emits failed(), or closed()
 * once this side has begun closing. Ending passes through finish(), which sets Done so that later
 * socket signals are ignored.
 */
#include "RawWebSocket.h"

#include "ProxyEnvironment.h"
#include "Redact.h"
#include "Text.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslError>
#include <QSslSocket>
#include <QtEndian>

namespace velk {

namespace {

// Applies while the blank line ending a reply head has not arrived, so a peer that never ends its
// head cannot make m_buffer grow without limit.
constexpr qsizetype kMaxReplyHeadBytes = 16 * 1024;
// Used twice: a refused tunnel stops waiting for more page once this much has come, and the
// excerpt is made from no more than this.
constexpr qsizetype kMaxRefusalBodyBytes = 4 * 1024;
constexpr qsizetype kRefusalExcerptChars = 300;

// The four-bit opcodes of RFC 6455; those from 0x8 on are control frames. Continuation being 0
// lets m_messageOpcode use 0 for "no message under way", since a message starts with Text or
// Binary.
enum Opcode { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

// A parsed reply head, shared by the proxy's answer to CONNECT and the server's answer to the
// upgrade.
struct ReplyHead {
    int status = 0;
    QString reason;
    QList<std::pair<QByteArray, QByteArray>> headers; // names lower-cased

    // The name must be given in lower case. The first header of that name wins, and a missing
    // header looks the same as an empty one.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers) {
            if (key == name)
                return value;
        }
        return {};
    }
};

// The status line and headers of an HTTP reply head (without its blank line).
std::optional<ReplyHead> parseHead(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty())
        return std::nullopt;
    const QByteArray statusLine = lines.first().trimmed();
    // The minor version and the reason are optional: "HTTP/1.1 200" gives status 200 with an empty
    // reason, and "HTTP/1.1 407 Login needed" gives 407 and "Login needed". The status must be
    // exactly three digits.
    static const QRegularExpression status(QStringLiteral("^HTTP/\\d(?:\\.\\d)? (\\d{3})(?: (.*))?$"));
    const auto match = status.match(QString::fromLatin1(statusLine));
    if (!match.hasMatch())
        return std::nullopt;
    ReplyHead reply;
    reply.status = match.captured(1).toInt();
    reply.reason = match.captured(2).trimmed();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Splitting at "\n" leaves a "\r" on the line, which trimming removes.
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            reply.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    return reply;
}

// A proxy's block page as one short line: tags dropped, white space folded,
// cut after a number of user-visible characters.
QString refusalExcerpt(const QByteArray &body)
{
    // Redaction comes before the tags are dropped and the text is shortened: a secret cut in half
    // by the later steps could no longer be recognised.
    QString text = redactHeldSecrets(QString::fromUtf8(body.left(kMaxRefusalBodyBytes)));
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    // A blank replaces each tag so that words do not run together: "Access<br>denied" becomes
    // "Access denied". simplified() then folds the surplus blanks.
    text.replace(tags, QStringLiteral(" "));
    return text::graphemeLeft(text.simplified(), kRefusalExcerptChars);
}

// The base of every failure built here; callers add the HTTP status, close code or socket error
// where they have one.
RawWebSocketFailure urlFailure(int code, const QString &description)
{
    RawWebSocketFailure failure;
    failure.domain = kUrlErrorDomain;
    failure.code = code;
    failure.description = description;
    return failure;
}

// Turns a certificate or handshake error into a code and a sentence. Errors not listed keep the
// general -1200; Qt's own words follow in brackets, with the issuer when the error carries a
// certificate, as in "... has expired (<Qt's words>; issuer: <name>)."
RawWebSocketFailure tlsFailure(const QSslError &error)
{
    int code = -1200;
    QString sentence = QStringLiteral("A TLS error caused the secure connection to fail");
    switch (error.error()) {
    case QSslError::CertificateExpired:
        code = -1201;
        sentence = QStringLiteral("The certificate for this server has expired");
        break;
    case QSslError::CertificateNotYetValid:
        code = -1204;
        sentence = QStringLiteral("The certificate for this server is not yet valid");
        break;
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
    case QSslError::CertificateRejected:
    case QSslError::HostNameMismatch:
        code = -1202;
        sentence = QStringLiteral("The certificate for this server is invalid");
        break;
    default: break;
    }
    RawWebSocketFailure failure = urlFailure(code, sentence + QStringLiteral(" (") + error.errorString());
    if (!error.certificate().isNull()) {
        failure.certificateIssuer = error.certificate().issuerDisplayName();
        failure.description += QStringLiteral("; issuer: ") + failure.certificateIssuer;
    }
    failure.description += QStringLiteral(").");
    return failure;
}

// The proxy's credentials (as given in an http_proxy address) for CONNECT,
// sent up front with Basic as curl and Qt's HTTP do; empty when it has none.
QByteArray proxyAuthorization(const QNetworkProxy &proxy)
{
    if (proxy.user().isEmpty() && proxy.password().isEmpty())
        return {};
    // The colon is written even when one half is empty: user "bob" without a password is encoded
    // from "bob:".
    return "Basic " + (proxy.user() + QLatin1Char(':') + proxy.password()).toUtf8().toBase64();
}

} // namespace

// Joins domain, code and description only; socketError and httpStatus have to be read from their
// own fields.
QString RawWebSocketFailure::text() const
{
    return domain + QLatin1Char(' ') + QString::number(code) + QLatin1Char(' ') + description;
}

// Both ends of the range count. It covers the codes tlsFailure() gives (-1200, -1201, -1202 and
// -1204) and the -1200 that onSocketError() uses for a handshake without a certificate error.
bool RawWebSocketFailure::isTlsFailure() const
{
    return domain == kUrlErrorDomain && code <= -1200 && code >= -1205;
}

RawWebSocket::RawWebSocket(QObject *parent) : QObject(parent)
{
    // Qt needs the type registered to carry it as an argument of failed() through a queued
    // connection, for instance to another thread.
    qRegisterMetaType<RawWebSocketFailure>();
}

RawWebSocket::~RawWebSocket()
{
    if (m_socket) {
        // Disconnecting comes first because abort() can emit disconnected() at once, which would
        // run slots of an object already being destroyed. The socket itself is a child and is
        // deleted by QObject.
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
}

// Starts the connection and returns; the outcome arrives by signal. It works once per object,
// since no step here leads back to Idle, and a second call is ignored.
void RawWebSocket::open(const QUrl &url, RawWebSocketOptions options)
{
    if (m_stage != Stage::Idle)
        return;
    m_url = url;
    m_options = std::move(options);
    m_secure = url.scheme() == QLatin1String("wss");
    const int port = url.port(m_secure ? 443 : 80);
    // The proxy an HTTP request to the same address would take (ws:// as
    // http://, wss:// as https://), so the HTTP and WebSocket checks of one
    // host always agree.
    const std::optional<QNetworkProxy> proxy = m_options.proxy ? m_options.proxy : proxyForUrl(url);

    m_socket = new QSslSocket(this);
    // A new socket would otherwise follow the application's default proxy. For an HTTP proxy this
    // setting must stay, because the socket then connects to the proxy itself and the CONNECT
    // exchange is done in this class.
    m_socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    connect(m_socket, &QSslSocket::connected, this, &RawWebSocket::onConnected);
    connect(m_socket, &QSslSocket::encrypted, this, &RawWebSocket::onEncrypted);
    connect(m_socket, &QSslSocket::readyRead, this, &RawWebSocket::onReadyRead);
    connect(m_socket, &QSslSocket::errorOccurred, this, &RawWebSocket::onSocketError);
    connect(m_socket, &QSslSocket::disconnected, this, &RawWebSocket::onDisconnected);
    // Verification failures are kept for the report and never ignored, so
    // the handshake fails on them.
    connect(m_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
        // Only the first error is kept. It arrives before the socket reports the failed handshake,
        // so onSocketError() can use it in place of Qt's general words.
        if (!errors.isEmpty() && !m_tlsFailure)
            m_tlsFailure = tlsFailure(errors.first());
    });

    // Qt speaks SOCKS inside the socket, so the stages are those of a direct connection. The proxy
    // is remembered only to word errors.
    if (proxy && proxy->type() == QNetworkProxy::Socks5Proxy) {
        m_socksProxy = proxy;
        m_socket->setProxy(*proxy);
    }
    if (proxy && proxy->type() == QNetworkProxy::HttpProxy) {
        m_viaProxy = true;
        m_httpProxy = proxy;
        m_proxyAuthorization = proxyAuthorization(*proxy);
        // In each branch the stage is set before connecting, because the slots decide by it what a
        // connection or an error means.
        m_stage = Stage::Tunnel;
        m_socket->connectToHost(proxy->hostName(), proxy->port());
    } else if (m_secure) {
        m_stage = Stage::Tls;
        m_socket->connectToHostEncrypted(url.host(), quint16(port));
    } else {
        m_stage = Stage::Upgrade;
        m_socket->connectToHost(url.host(), quint16(port));
    }
}

// Leaves without waiting for the peer: an open connection gets a close frame, then the socket is
// dropped. Neither closed() nor failed() is emitted.
void RawWebSocket::goAway()
{
    if (m_stage == Stage::Done || !m_socket)
        return;
    if (m_stage == Stage::Open)
        sendClose(kCloseGoingAway, {});
    finish();
}

// Starts the closing handshake and then waits for the peer's close frame or the end of the
// connection, either of which leads to closed(). Before the connection is open there is nobody to
// say goodbye to, so it aborts silently; a repeated call while closing does nothing.
void RawWebSocket::close(int code, const QString &reason)
{
    if (m_stage == Stage::Open) {
        sendClose(code, reason);
        m_stage = Stage::Closing;
        m_message.clear();
        m_messageOpcode = 0;
        return;
    }
    if (m_stage != Stage::Closing)
        abort();
}

void RawWebSocket::abort()
{
    if (m_stage != Stage::Done)
        finish();
}

// Returns false unless the connection is open, so nothing is queued for later and text cannot
// follow this side's close frame.
bool RawWebSocket::sendText(const QString &text)
{
    if (m_stage != Stage::Open)
        return false;
    return sendFrame(Text, text.toUtf8());
}

void RawWebSocket::sendClose(int code, const QString &reason)
{
    // A close frame is a control frame: its payload fits in 125 bytes.
    QByteArray payload(2, '\0');
    // The code takes the first two bytes, high byte first: 1000 becomes 03 E8. That leaves 123
    // bytes for the reason.
    qToBigEndian<quint16>(quint16(code), payload.data());
    QString words = reason;
    // The limit is on UTF-8 bytes while chop() removes UTF-16 units, hence the size is measured
    // again each time. Fifty euro signs take 150 bytes and are cut to 41, which take 123.
    while (words.toUtf8().size() > 123)
        words.chop(1);
    payload += words.toUtf8();
    sendFrame(Close, payload);
    // Callers may abort the socket right afterwards, which discards unsent data; flushing first
    // hands as much as possible to the system.
    m_socket->flush();
}

// For a connection that ends after this side's close frame but before the peer's: reported as
// closed abnormally rather than as a failure.
void RawWebSocket::endClosing()
{
    finish();
    emit closed(kCloseAbnormal, {});
}

// Ends the connection without telling anyone; callers emit their signal afterwards.
void RawWebSocket::finish()
{
    // Must come before abort(), which can emit disconnected() at once: onDisconnected() would
    // otherwise report a lost connection.
    m_stage = Stage::Done;
    m_buffer.clear();
    m_message.clear();
    if (m_socket)
        m_socket->abort();
}

void RawWebSocket::fail(int code, const QString &description, int httpStatus)
{
    RawWebSocketFailure failure = urlFailure(code, description);
    failure.httpStatus = httpStatus;
    fail(std::move(failure));
}

// The one way to failed(). The Done check keeps a second error from being reported, and an error
// while closing becomes closed(), since the caller had already asked for the end.
void RawWebSocket::fail(RawWebSocketFailure failure)
{
    if (m_stage == Stage::Done)
        return;
    if (m_stage == Stage::Closing) {
        endClosing();
        return;
    }
    // Finishing before emitting means a slot of failed() finds the object in Done, where calls
    // such as close() or sendText() have no effect.
    finish();
    emit failed(failure);
}

void RawWebSocket::failWithClose(int code, int closeCode, const QString &description)
{
    // The close frame has to go out before fail(), which drops the socket. While already closing,
    // one was sent before, so no second follows.
    if (m_stage == Stage::Open)
        sendClose(closeCode, description);
    RawWebSocketFailure failure = urlFailure(code, description);
    failure.closeCodeSent = closeCode;
    fail(std::move(failure));
}

void RawWebSocket::onConnected()
{
    // In Tunnel the connection made is the one to the proxy. With SOCKS, Qt reports connected only
    // once the proxy has reached the server, so until then onSocketError() blames the proxy. In
    // Tls nothing is sent here; onEncrypted() goes on.
    m_reachedServer = m_stage != Stage::Tunnel;
    if (m_stage == Stage::Tunnel) {
        const int port = m_url.port(m_secure ? 443 : 80);
        const QByteArray authority = m_url.host(QUrl::FullyEncoded).toUtf8() + ':' + QByteArray::number(port);
        QByteArray request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (!m_proxyAuthorization.isEmpty())
            request += "Proxy-Authorization: " + m_proxyAuthorization + "\r\n";
        m_socket->write(request + "\r\n");
    } else if (m_stage == Stage::Upgrade) {
        sendUpgrade();
    }
}

void RawWebSocket::onEncrypted()
{
    if (m_stage != Stage::Tls)
        return;
    m_stage = Stage::Upgrade;
    sendUpgrade();
}

// Sends the upgrade request as the first bytes to the server itself, after the tunnel and TLS
// where there are any. The key is kept in m_key because readUpgradeReply() checks the answer
// against it.
void RawWebSocket::sendUpgrade()
{
    // The standard asks for 16 random bytes, which give a key of 24 Base64 characters.
    QByteArray nonce(16, '\0');
    for (char &c : nonce)
        c = char(QRandomGenerator::global()->bounded(256));
    m_key = nonce.toBase64();

    QByteArray target = m_url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (m_url.hasQuery())
        target += '?' + m_url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = m_url.host(QUrl::FullyEncoded).toUtf8();
    // The usual port is left out even when the address spells it: for wss, port 443 gives
    // "example.org" and port 8443 gives "example.org:8443".
    if (m_url.port() != -1 && m_url.port() != (m_secure ? 443 : 80))
        host += ':' + QByteArray::number(m_url.port());

    QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: " + host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + m_key
        + "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto &[name, value] : m_options.headers)
        request += name + ": " + value + "\r\n";
    m_socket->write(request + "\r\n");
}

void RawWebSocket::onReadyRead()
{
    if (m_stage == Stage::Done)
        return;
    // Appends, since a read may end anywhere in a head or a frame; the readers below return
    // without consuming anything until they have a whole one.
    m_buffer += m_socket->readAll();
    switch (m_stage) {
    case Stage::Tunnel: readTunnelReply(false); break;
    case Stage::Upgrade: readUpgradeReply(); break;
    case Stage::Open:
    case Stage::Closing: readFrames(); break;
    default: break;
    }
}

// Called after each read until the proxy's answer is complete. `hungUp` says that no more bytes
// will come, so a refusal is then reported with whatever part of its page has arrived.
void RawWebSocket::readTunnelReply(bool hungUp)
{
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_buffer.size() > kMaxReplyHeadBytes)
            fail(-1004, QStringLiteral("The proxy sent an oversized reply to CONNECT."));
        return;
    }
    const std::optional<ReplyHead> head = parseHead(m_buffer.left(end));
    if (!head) {
        fail(-1004, QStringLiteral("The proxy sent something other than HTTP to CONNECT."));
        return;
    }
    if (head->status == 200) {
        // Removes just the head and its four-byte ending, so that the upgrade reply is later read
        // from a clean start.
        m_buffer.remove(0, end + 4);
        if (m_secure) {
            m_stage = Stage::Tls;
            // The socket was connected to the proxy's host, so without this the certificate would
            // be compared with the proxy's name instead of the server's.
            m_socket->setPeerVerifyName(m_url.host());
            m_socket->startClientEncryption();
        } else {
            m_stage = Stage::Upgrade;
            sendUpgrade();
        }
        return;
    }
    // A refusal: wait for the block page (up to its length, a cap or the
    // proxy's hang-up), since its words tell who stands in the way.
    const QByteArray body = m_buffer.mid(end + 4);
    bool lengthOk = false;
    const qsizetype length = head->header("content-length").toLongLong(&lengthOk);
    // Without a readable Content-Length there is nothing to wait for, and the refusal is told with
    // what is there. With a length of 900 and 400 bytes received, it waits for 500 more or a
    // hang-up; a page of 10000 stops at the 4096-byte cap.
    const bool complete = !lengthOk || body.size() >= length || body.size() >= kMaxRefusalBodyBytes || hungUp;
    if (!complete)
        return;
    QString description = QStringLiteral("The proxy refused the tunnel: HTTP %1").arg(head->status);
    if (!head->reason.isEmpty())
        description += QLatin1Char(' ') + head->reason;
    const QString excerpt = refusalExcerpt(body);
    if (!excerpt.isEmpty())
        description += QStringLiteral(" \u2014 ") + excerpt;
    fail(-1004, description);
}

// Accepts the server only if it answers 101, names the websocket upgrade and proves that it read
// this request's key. Other statuses are passed on in httpStatus.
void RawWebSocket::readUpgradeReply()
{
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_buffer.size() > kMaxReplyHeadBytes)
            fail(-1011, QStringLiteral("There was a bad response from the server (oversized reply head)."));
        return;
    }
    const std::optional<ReplyHead> head = parseHead(m_buffer.left(end));
    if (!head) {
        fail(-1011, QStringLiteral("There was a bad response from the server (not HTTP)."));
        return;
    }
    if (head->status != 101) {
        fail(-1011, QStringLiteral("There was a bad response from the server."), head->status);
        return;
    }
    // RFC 6455 defines the answer as the Base64 of the SHA-1 of the key followed by this fixed
    // text. An ordinary HTTP server or a cached reply would not produce it for a fresh random key.
    const QByteArray expected =
        QCryptographicHash::hash(m_key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    // The protocol name is compared without regard to case, but the accept value exactly, because
    // case matters in Base64.
    if (head->header("upgrade").toLower() != "websocket" || head->header("sec-websocket-accept") != expected) {
        fail(-1011, QStringLiteral("There was a bad response from the server (not a WebSocket upgrade)."),
             head->status);
        return;
    }
    m_buffer.remove(0, end + 4);
    m_stage = Stage::Open;
    emit opened(QString::fromUtf8(head->header("sec-websocket-protocol")));
    // The server's first frames may have come in the same read as its head, and no further
    // readyRead is certain to follow for them. The stage is checked again because a slot of
    // opened() may have closed the connection.
    if (m_stage == Stage::Open && !m_buffer.isEmpty())
        readFrames();
}

// Takes complete frames from the front of m_buffer until one is still partial. It also runs while
// closing, to find the peer's close frame. The stage is tested on every round because slots of the
// message signals may close or abort.
void RawWebSocket::readFrames()
{
    while ((m_stage == Stage::Open || m_stage == Stage::Closing) && m_buffer.size() >= 2) {
        // Points into m_buffer, so it must not be used once the buffer has been changed by the
        // remove() below.
        const auto *bytes = reinterpret_cast<const uchar *>(m_buffer.constData());
        const bool fin = bytes[0] & 0x80;
        const int opcode = bytes[0] & 0x0F;
        const bool masked = bytes[1] & 0x80;
        // An unknown opcode is a broken frame, whatever length it claims.
        if (opcode > Binary && opcode != Close && opcode != Ping && opcode != Pong) {
            failWithClose(-1005, kCloseProtocolError, QStringLiteral("The server sent an unknown WebSocket frame."));
            return;
        }
        // Seven bits hold lengths up to 125; 126 and 127 announce a length in the next two or
        // eight bytes. So 81 05 starts a final text frame of 5 bytes, and 81 7E 01 00 one of 256.
        quint64 length = bytes[1] & 0x7F;
        qsizetype headerBytes = 2;
        if (length == 126) {
            if (m_buffer.size() < 4)
                return;
            length = qFromBigEndian<quint16>(bytes + 2);
            headerBytes = 4;
        } else if (length == 127) {
            if (m_buffer.size() < 10)
                return;
            length = qFromBigEndian<quint64>(bytes + 2);
            headerBytes = 10;
        }
        const quint64 cap = quint64(m_options.maxMessageBytes);
        // Checked from the header, before the payload is waited for, and before the length is cast
        // to a signed type. The message so far counts too: with a cap of 1000 and 600 bytes
        // collected, a fragment of 500 fails. Testing the length alone first keeps a huge one from
        // wrapping the sum.
        if (length > cap || length + quint64(m_message.size()) > cap) {
            failWithClose(-1103, kCloseTooLarge,
                          QStringLiteral("The WebSocket message is larger than %1 bytes.")
                              .arg(m_options.maxMessageBytes));
            return;
        }
        const qsizetype maskBytes = masked ? 4 : 0;
        // Nothing has been consumed yet, so the next read parses this frame again from its first
        // byte.
        if (m_buffer.size() < headerBytes + maskBytes + qsizetype(length))
            return;
        QByteArray payload = m_buffer.mid(headerBytes + maskBytes, qsizetype(length));
        if (masked) {
            const QByteArray mask = m_buffer.mid(headerBytes, 4);
            for (qsizetype i = 0; i < payload.size(); ++i)
                payload[i] = char(payload[i] ^ mask[i % 4]);
        }
        // The frame leaves the buffer before it is acted on, so that it cannot be handled twice if
        // a slot re-enters this object.
        m_buffer.remove(0, headerBytes + maskBytes + qsizetype(length));

        switch (opcode) {
        case Close: {
            // Fewer than two bytes carry no code; 1005 is the standard's value for that case and
            // is never sent on the wire.
            const int code = payload.size() >= 2 ? qFromBigEndian<quint16>(payload.constData()) : 1005;
            const QByteArray reason = payload.size() > 2 ? payload.mid(2) : QByteArray();
            // The answer to this side's own close frame needs none back.
            if (m_stage == Stage::Open) {
                // Echoes the peer's code without its reason; a close frame without a code is
                // answered by an empty one.
                sendFrame(Close, payload.left(2));
                m_socket->flush();
            }
            finish();
            emit closed(code, reason);
            return;
        }
        case Ping: sendFrame(Pong, payload); break;
        case Pong: break;
        case Text:
        case Binary:
        case Continuation:
            // True in the two broken cases: a continuation when no message has begun, or a new
            // text or binary frame before the last message has ended.
            if ((opcode == Continuation) == (m_messageOpcode == 0)) {
                failWithClose(-1005, kCloseProtocolError, QStringLiteral("The server broke the WebSocket framing."));
                return;
            }
            if (opcode != Continuation)
                m_messageOpcode = opcode;
            m_message += payload;
            // A message completed after this side's close frame is dropped without a signal.
            if (fin && m_stage == Stage::Closing) {
                m_message.clear();
                m_messageOpcode = 0;
            } else if (fin) {
                // Both fields are reset before the signal, so a slot that calls back into this
                // object finds no half-finished message, and the next frame may start a new one.
                const QByteArray message = std::exchange(m_message, QByteArray());
                const int kind = std::exchange(m_messageOpcode, 0);
                if (kind == Text)
                    emit textMessage(QString::fromUtf8(message));
                else
                    emit binaryMessage(message);
            }
            break;
        default: break;
        }
    }
}

// Writes the payload as one final frame, never in fragments. Clients must mask what they send,
// hence the 0x80 on the length byte: a 5-byte text becomes 81 85, four mask bytes and five masked
// ones, 11 in all. True means the socket took the whole frame, not that the peer has it.
bool RawWebSocket::sendFrame(int opcode, const QByteArray &payload)
{
    QByteArray frame;
    frame.append(char(0x80 | opcode));
    if (payload.size() < 126) {
        frame.append(char(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        // 126 is the marker for a two-byte length: 300 bytes are written as FE 01 2C.
        frame.append(char(0x80 | 126));
        QByteArray length(2, '\0');
        qToBigEndian<quint16>(quint16(payload.size()), length.data());
        frame += length;
    } else {
        frame.append(char(0x80 | 127));
        QByteArray length(8, '\0');
        qToBigEndian<quint64>(quint64(payload.size()), length.data());
        frame += length;
    }
    QByteArray mask(4, '\0');
    for (char &c : mask)
        c = char(QRandomGenerator::global()->bounded(256));
    frame += mask;
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame.append(char(payload[i] ^ mask[i % 4]));
    return m_socket->write(frame) == frame.size();
}

// Chooses the words for a socket error by how far the connection had come. The proxy cases are
// tested first, because the general ones below would blame the server.
void RawWebSocket::onSocketError()
{
    if (m_stage == Stage::Done)
        return;
    if (m_stage == Stage::Closing) {
        endClosing();
        return;
    }
    // Read before fail(), whose finish() aborts the socket.
    const QString socketError = m_socket->errorString();
    auto failHere = [&](int code, const QString &description) {
        RawWebSocketFailure failure = urlFailure(code, description);
        failure.socketError = socketError;
        fail(std::move(failure));
    };
    // The proxy's own name did not resolve: it was never reached.
    const bool proxyNotFound = (m_socksProxy && m_socket->error() == QAbstractSocket::ProxyNotFoundError)
        || (m_httpProxy && m_stage == Stage::Tunnel && m_socket->error() == QAbstractSocket::HostNotFoundError);
    if (proxyNotFound) {
        RawWebSocketFailure failure =
            urlFailure(-1003, QStringLiteral("A server with the specified hostname could not be found."));
        failure.socketError = proxyHostNotFound(m_socksProxy ? *m_socksProxy : *m_httpProxy, m_url);
        fail(std::move(failure));
        return;
    }
    if (m_socksProxy && !m_reachedServer) {
        // The SOCKS proxy's own answer: Qt's words name neither the server
        // nor the proxy.
        const QAbstractSocket::SocketError error = m_socket->error();
        const int port = m_url.port(m_secure ? 443 : 80);
        RawWebSocketFailure failure = urlFailure(error == QAbstractSocket::HostNotFoundError                 ? -1003
                                                     : error == QAbstractSocket::ProxyConnectionRefusedError ? -1004
                                                                                                             : -1005,
                                                 QStringLiteral("The SOCKS proxy could not connect to the server."));
        failure.socketError = throughProxyFailure(*m_socksProxy, m_url.host(), port,
                                                  error == QAbstractSocket::HostNotFoundError, socketError);
        fail(std::move(failure));
        return;
    }
    switch (m_socket->error()) {
    case QAbstractSocket::SslHandshakeFailedError:
        // Set when the certificate was refused; without it the handshake broke for another reason
        // and Qt's words are all there is.
        if (m_tlsFailure) {
            RawWebSocketFailure failure = *m_tlsFailure;
            failure.socketError = socketError;
            fail(std::move(failure));
        } else {
            failHere(-1200,
                     QStringLiteral("A TLS error caused the secure connection to fail (") + socketError
                         + QStringLiteral(")."));
        }
        return;
    case QAbstractSocket::HostNotFoundError:
        failHere(-1003, QStringLiteral("A server with the specified hostname could not be found."));
        return;
    case QAbstractSocket::ConnectionRefusedError:
        failHere(-1004,
                 m_viaProxy && m_stage == Stage::Tunnel ? QStringLiteral("Could not connect to the proxy.")
                                                        : QStringLiteral("Could not connect to the server."));
        return;
    case QAbstractSocket::RemoteHostClosedError:
        // The proxy answered and then hung up, perhaps before its page reached the announced
        // length. What the socket still holds is added and the refusal told from it, which says
        // more than a lost connection.
        if (m_stage == Stage::Tunnel && m_buffer.contains("\r\n\r\n")) {
            m_buffer += m_socket->readAll();
            readTunnelReply(true);
            return;
        }
        if (m_stage == Stage::Tls) {
            failHere(-1200, QStringLiteral("A TLS error caused the secure connection to fail (the server hung up)."));
            return;
        }
        failHere(-1005, QStringLiteral("The network connection was lost."));
        return;
    default:
        failHere(-1005, QStringLiteral("The network connection was lost (") + socketError + QStringLiteral(")."));
        return;
    }
}

// Handles the end of the connection when no error has settled it already; after one that has, the
// stage is Done and nothing is left to do.
void RawWebSocket::onDisconnected()
{
    if (m_stage == Stage::Done)
        return;
    if (m_stage == Stage::Closing) {
        endClosing();
        return;
    }
    // UnknownSocketError is what a socket reports when no error has occurred. If one is recorded,
    // onSocketError() has the more exact words.
    if (m_socket->error() != QAbstractSocket::UnknownSocketError) {
        onSocketError();
        return;
    }
    if (m_stage == Stage::Tunnel && m_buffer.contains("\r\n\r\n")) {
        m_buffer += m_socket->readAll();
        readTunnelReply(true);
        // The refusal has normally been reported by now; otherwise the general failure below makes
        // sure that the caller hears of the end.
        if (m_stage == Stage::Done)
            return;
    }
    fail(-1005, QStringLiteral("The network connection was lost."));
}

} // namespace velk
