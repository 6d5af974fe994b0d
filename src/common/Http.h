#pragma once

#include "Cancellation.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <utility>

namespace velk {

inline constexpr qint64 kMaxReplyBodyBytes = 8 * 1024 * 1024;
// What the engine may hold of one reply beyond the body the caller keeps:
// its receive buffer (kReceiveBufferBytes) and a decoder's output, well
// within this.
inline constexpr qint64 kReplyReadBufferBytes = 1024 * 1024;
// A reply's header block (all its header lines) is bounded as it arrives,
// in bytes and in lines: each line costs the event loop's thread its own
// work, so a flood of short lines is cut long before its bytes would be.
inline constexpr qint64 kMaxReplyHeaderBytes = 300 * 1024;
inline constexpr int kMaxReplyHeaderLines = 1000;

struct HttpRequest {
    QByteArray method = "GET";
    // The full address, used as written: nothing is added, removed or encoded.
    QString url;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::chrono::milliseconds timeout{8000};
    qint64 maxBodyBytes = kMaxReplyBodyBytes;
    // What a body longer than maxBodyBytes does: false fails the request
    // (HttpError TooLarge); true keeps the reply with its status, the body cut
    // at maxBodyBytes (the rest is never read) and bodyCut set. For callers
    // that judge a reply by its status; 0 bytes reads no body at all.
    bool cutLongBody = false;
};

struct HttpReply {
    // The HTTP status code; 0 when what came back was not an HTTP reply.
    int status = 0;
    QByteArray body;
    // The body went on beyond the request's maxBodyBytes (cutLongBody only).
    bool bodyCut = false;
    QList<std::pair<QByteArray, QByteArray>> headers;

    QByteArray header(const QByteArray &name) const;
};

// A failure of the transfer itself: nothing (or nothing usable) came back.
class HttpError : public std::runtime_error {
public:
    // Tls: the peer's certificate failed verification (never waived) or the
    // secure connection could not be set up.
    enum class Kind { InvalidUrl, Transport, TimedOut, TooLarge, Tls };
    HttpError(Kind kind, const QString &description, QString certificateIssuer = {});
    Kind kind() const { return m_kind; }
    // For a rejected certificate: its issuer, for the log.
    QString certificateIssuer() const { return m_certificateIssuer; }

private:
    Kind m_kind;
    QString m_certificateIssuer;
};

// Gives the request a JSON body: the object written compact, with the header
// "Content-Type: application/json". An empty object is the two bytes "{}".
void setJsonBody(HttpRequest &request, const QJsonObject &object);

// "localhost" or a loopback address: such hosts are reached without a proxy.
bool isLoopbackHost(const QString &host);

// Sends one request and waits for the whole reply, bounded by the request's
// own timeout. Each request goes through the proxy proxyForUrl names for its
// address (loopback never through one). Redirects are followed here, never
// by the engine: a request carrying a key (Authorization, x-api-key)
// follows them on its own origin only, others to any origin but never from
// https to http; a redirect not followed is returned as it is. Any reply
// that arrives is returned whatever its status, a proxy's 407 included (also
// one refusing CONNECT, without a body); a transfer failure throws
// HttpError, a cancelled token aborts the request and throws CancelledError.
QCoro::Task<HttpReply> httpSend(HttpRequest request, CancelToken token = {});

// While it lives, the function hears of every transfer that ends, on this
// thread, before the request that made it resumes: its address and whether
// the connection was refused. For tests that act in that moment.
class HttpTransferWatch {
public:
    using Heard = std::function<void(const QUrl &url, bool refused)>;
    explicit HttpTransferWatch(Heard heard);
    ~HttpTransferWatch();
    HttpTransferWatch(const HttpTransferWatch &) = delete;
    HttpTransferWatch &operator=(const HttpTransferWatch &) = delete;

    static void tell(const QUrl &url, bool refused);

private:
    Heard m_heard;
    HttpTransferWatch *m_previous = nullptr;
};

// The first maxBytes bytes of a body as text, or the empty text when that
// prefix is not valid UTF-8 (for instance when the cut splits a character).
QString bodyPrefix(const QByteArray &body, qsizetype maxBytes);

// A request line of a probe log: the method and path, an arrow and the
// status, e.g. "POST /voice/rooms → 200".
QString requestLogLine(const QByteArray &method, const QString &path, int status);

} // namespace velk
