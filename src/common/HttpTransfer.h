#pragma once

#include "Cancellation.h"
#include "Http.h"

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QString>
#include <QUrl>

#include <curl/curl.h>

#include <chrono>
#include <utility>

namespace velk {

// libcurl's receive buffer for each transfer: what it reads from a socket
// at a time before handing it to the transfer. On one socket event curl
// reads on while the socket has more, up to 100 buffers, all on the thread
// that drives the engine: a small buffer keeps each turn short (4 KiB, at
// most 400 KB a turn, its pages written for the first time), however much
// the server sent meanwhile.
inline constexpr long kReceiveBufferBytes = 4 * 1024;

// A body of unknown length grows by doubling up to this size, then gets its
// whole bound at once (see HttpTransfer::takeBody).
inline constexpr qint64 kBodyDoublingBytes = 1024 * 1024;

// curl's own bound on an HTTP/2 reply's header block, as it writes the block
// out for the transfer (its lines with their separators); on HTTP/1.1 the
// bound is kMaxReplyHeaderBytes.
inline constexpr qint64 kMaxHttp2HeaderBytes = 128 * 1024;

// One request on libcurl: owns its easy handle and everything the handle
// points to (request headers and body, the proxy's address and login). It
// runs on the app's one multi handle, on the engine's own thread, from
// start() until it is done or destroyed; between the two, only that thread
// touches it (its callbacks fill in the reply), and done() fires on the
// thread that started it once the engine has let go of it. Destroying it
// takes it off the multi handle at once, so nothing more of it is sent. The
// reply is bounded as it arrives: the body up to the request's bound (past
// it the transfer stops, TooLarge or cut as the request says), the header
// block up to kMaxReplyHeaderBytes and kMaxReplyHeaderLines.
class HttpTransfer {
public:
    // `limit`: the whole-request limit given to curl (the caller keeps the
    // exact deadline with a timer of its own).
    HttpTransfer(const HttpRequest &request, const QUrl &url, const QNetworkProxy &proxy,
                 std::chrono::milliseconds limit);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer &) = delete;
    HttpTransfer &operator=(const HttpTransfer &) = delete;

    void start();
    // Fires once when curl is done with the transfer (never after the
    // transfer was destroyed or the engine stopped).
    Trigger *done() { return &m_done; }

    // What the finished transfer came to: the reply, or HttpError.
    HttpReply takeReply();

    // Called by the engine.
    void finish(CURLcode result);
    CURL *handle() const { return m_easy; }
    const QUrl &target() const { return m_target; }
    // Requests with the same key are started one at a time until a
    // connection for them is up; empty for none.
    const QString &openingKey() const { return m_openingKey; }
    // This transfer's number, from start() on (0 before).
    quint64 number() const { return m_number; }
    // For the TLS verification: the issuer of the first certificate that
    // failed it, and the issuer of the peer's own certificate.
    void noteCertificate(int depth, bool verified, const QString &issuer);

private:
    static size_t onBody(char *data, size_t size, size_t count, void *self);
    static size_t onHeader(char *data, size_t size, size_t count, void *self);
    size_t takeBody(const char *data, size_t length);
    size_t takeHeader(const char *data, size_t length);
    [[noreturn]] void fail(CURLcode result) const;

    CURL *m_easy = nullptr;
    curl_slist *m_requestHeaders = nullptr;
    QByteArray m_method;
    QByteArray m_requestBody;
    QByteArray m_url;
    QByteArray m_proxyUrl;
    QByteArray m_proxyUser;
    QByteArray m_proxyPassword;
    QByteArray m_extraAuthorities;
    QUrl m_target;
    QNetworkProxy m_proxy;
    QString m_openingKey;
    qint64 m_maxBodyBytes = 0;
    bool m_cutLongBody = false;
    char m_errorText[CURL_ERROR_SIZE] = {};

    Trigger m_done;
    quint64 m_number = 0;
    CURLcode m_result = CURLE_OK;

    // The reply as it arrives; a new status line (a proxy's answer to
    // CONNECT, an interim 100) starts the header block afresh.
    QByteArray m_statusLine;
    QList<std::pair<QByteArray, QByteArray>> m_headers;
    qint64 m_headerBytes = 0;
    int m_headerLines = 0;
    QByteArray m_body;
    bool m_tooLarge = false;
    bool m_headersTooLarge = false;
    bool m_tooManyHeaderLines = false;
    bool m_cut = false;
    QString m_rejectedIssuer;
    QString m_peerIssuer;
};

} // namespace velk
