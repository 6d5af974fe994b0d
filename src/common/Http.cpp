#include "Http.h"

#include "Async.h"
#include "Http2WaitingReplies.h"
#include "ProxyEnvironment.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace velk {

namespace {

constexpr int kProxyAuthenticationRequired = 407;

// Every request asks the app's one proxy resolver, as its WebSockets do.
class AppProxyFactory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override { return {proxyForUrl(query.url())}; }
};

// Qt also reports an HTTP error status (4xx, 5xx) through error(); those
// replies arrived whole. Everything else (a connection dropped mid-body, a
// broken chunk, a TLS failure) means the transfer itself failed, even when a
// status line had already come in.
bool isTransferFailure(QNetworkReply::NetworkError error)
{
    if (error == QNetworkReply::NoError)
        return false;
    const bool contentStatus = error >= QNetworkReply::ContentAccessDenied
        && error <= QNetworkReply::UnknownContentError && error != QNetworkReply::ContentReSendError;
    const bool serverStatus = error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError;
    const bool protocolStatus = error == QNetworkReply::ProtocolInvalidOperationError;
    return !contentStatus && !serverStatus && !protocolStatus;
}

// Moves up to `count` bytes the reply holds to the end of `body`. The body
// grows in place (never by copying it into a new block while the old one is
// still held) and never beyond `cap`: a body of a declared length gets that
// room at once, one of unknown length doubles its room up to the cap.
void readInto(QByteArray &body, QIODevice &reply, qint64 count, qint64 declared, qint64 cap)
{
    if (count <= 0)
        return;
    const qsizetype held = body.size();
    const qint64 needed = held + count;
    if (needed > body.capacity()) {
        const qint64 room = declared >= needed ? declared : std::max<qint64>(needed, 2 * body.capacity());
        body.reserve(std::max(needed, std::min(room, cap)));
    }
    body.resize(needed);
    const qint64 got = reply.read(body.data() + held, count);
    body.resize(held + std::max<qint64>(got, 0));
}

// How long the look-up of a proxy's own name may take once a request
// through it found no host: Qt has just looked it up, so its cache answers.
constexpr std::chrono::milliseconds kProxyLookupLimit{1000};

// What a look-up of a host name found, as Qt's resolver answers it.
enum class Lookup { Found, NotFound, Unanswered, Cancelled };

// Looks a host name up; an address is found at once. Qt keeps a name that
// resolved for a minute: its own look-up of that name right after answers at
// once from there.
QCoro::Task<Lookup> lookUp(QString host, std::chrono::milliseconds limit, CancelToken token)
{
    QHostAddress address;
    if (address.setAddress(host))
        co_return Lookup::Found;
    auto found = std::make_shared<bool>(false);
    auto answered = std::make_unique<Trigger>();
    Trigger *trigger = answered.get();
    QHostInfo::lookupHost(host, trigger, [found, trigger](const QHostInfo &info) {
        *found = info.error() == QHostInfo::NoError && !info.addresses().isEmpty();
        trigger->fire();
    });
    enum { Answered, TimedOut, Cancelled };
    WaitAny wait;
    wait.onTrigger(trigger, Answered).onTimeout(limit, TimedOut).onCancel(token, Cancelled);
    const int first = co_await wait;
    if (first == TimedOut)
        co_return Lookup::Unanswered;
    if (first == Cancelled)
        co_return Lookup::Cancelled;
    co_return *found ? Lookup::Found : Lookup::NotFound;
}

// Whether a host name resolves; a look-up that outlasts the limit counts as
// found.
QCoro::Task<bool> hostResolves(QString host, std::chrono::milliseconds limit)
{
    const CancelToken never;
    const Lookup lookup = co_await lookUp(std::move(host), limit, never);
    co_return lookup != Lookup::NotFound;
}

// The words for a request whose proxy ended the connection before it
// answered anything.
QString proxyClosedText(const QNetworkProxy &proxy, const QUrl &url)
{
    const int port = url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    return throughProxyFailure(proxy, url.host(), port, false, QStringLiteral("The proxy closed the connection"));
}

// Qt's words for a failed transfer. Through a SOCKS proxy they name
// neither the host nor the proxy ("Host  not found"), nor through an HTTP
// proxy that found no host or closed the connection: those are told with
// both. Qt also says a host was not found when the proxy's own name did not
// resolve, so the proxy was never reached: that is told as the proxy's host
// not found. `headCame`: a reply's status line had arrived.
QCoro::Task<QString> transferFailureText(QNetworkReply::NetworkError error, QString errorString, QUrl url,
                                         bool headCame)
{
    const QNetworkProxy proxy = proxyForUrl(url);
    const bool viaProxy = proxy.type() == QNetworkProxy::Socks5Proxy || proxy.type() == QNetworkProxy::HttpProxy;
    const bool hostNotFound = error == QNetworkReply::HostNotFoundError;
    if (viaProxy && hostNotFound) {
        const QString proxyHost = proxy.hostName();
        const bool proxyFound = co_await hostResolves(proxyHost, kProxyLookupLimit);
        if (!proxyFound)
            co_return proxyHostNotFound(proxy, url);
    }
    // A plain request through an HTTP proxy is sent on a connection to the
    // proxy: when it ends before any reply, the proxy ended it.
    const bool proxyClosed = error == QNetworkReply::ProxyConnectionClosedError
        || (proxy.type() == QNetworkProxy::HttpProxy && error == QNetworkReply::RemoteHostClosedError && !headCame
            && url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0);
    if (viaProxy && proxyClosed)
        co_return proxyClosedText(proxy, url);
    if (proxy.type() == QNetworkProxy::Socks5Proxy || (proxy.type() == QNetworkProxy::HttpProxy && hostNotFound)) {
        const int port = url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
        co_return throughProxyFailure(proxy, url.host(), port, hostNotFound, errorString);
    }
    co_return errorString;
}

// Whether the request may go out as HTTP/2: a request through an HTTP proxy
// (tunnelled with CONNECT) or a SOCKS proxy, also a plain one through a
// SOCKS proxy. Qt 6.4's HTTP/1.1 path loses a proxy that hangs up on such a
// request before it answers (at once, or once it has read the CONNECT): Qt
// gives a request to one of its connections only once that connection is
// up; when the proxy ends the connection before, the connection asks to
// resend a request it does not have and stays marked as connecting, so it
// is never used again and the request is neither sent nor failed until its
// deadline. Where HTTP/2 may be used, Qt keeps a single connection to the
// host and sets it up whatever state it was left in: a failed connection is
// tried again a few times, then every request waiting for it fails with the
// proxy's error. A host that speaks only HTTP/1.1 is still reached as
// before: a secure connection agrees on the protocol in its handshake
// (ALPN), a plain one offers the upgrade ("Upgrade: h2c"), which such a host
// ignores. Direct requests stay on HTTP/1.1 (see sendOnce), and so do plain
// ones through an HTTP proxy, which go to the proxy itself: a proxy that
// hangs up on one ends it.
bool mayUseHttp2(const QNetworkProxy &proxy, const QUrl &url)
{
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        return proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::Socks5Proxy;
    return proxy.type() == QNetworkProxy::Socks5Proxy;
}

// The waiting replies of the shared network manager; they go with it.
QPointer<Http2WaitingReplies> &http2WaitingReplies()
{
    static QPointer<Http2WaitingReplies> replies;
    return replies;
}

struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const
    {
        if (!reply)
            return;
        Http2WaitingReplies *waiting = http2WaitingReplies().data();
        if (waiting && waiting->follows(reply)) {
            waiting->end(reply);
            return;
        }
        // Abort before anything else: the abort travels to the network
        // thread over the reply's own connections.
        if (reply->isRunning())
            reply->abort();
        reply->deleteLater();
    }
};

} // namespace

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

QByteArray HttpReply::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpError::HttpError(Kind kind, const QString &description, QString certificateIssuer)
    : std::runtime_error(description.toStdString()), m_kind(kind), m_certificateIssuer(std::move(certificateIssuer))
{
}

void setJsonBody(HttpRequest &request, const QJsonObject &object)
{
    request.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    for (auto &[name, value] : request.headers) {
        if (name.compare("Content-Type", Qt::CaseInsensitive) == 0) {
            value = "application/json";
            return;
        }
    }
    request.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
}

QNetworkAccessManager &sharedNetworkManager()
{
    static QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager(QCoreApplication::instance());
        manager->setProxyFactory(new AppProxyFactory);
        http2WaitingReplies() = new Http2WaitingReplies(manager);
        // End the manager (and its worker thread) while the application
        // object still exists: as a mere child it would go after the
        // application, and a late event from its thread would find none.
        qAddPostRoutine([] { delete manager.data(); });
    }
    return *manager;
}

namespace {

constexpr int kMaxKeyedRedirects = 10;

// A request that carries a key.
bool carriesKey(const HttpRequest &request)
{
    for (const auto &[name, value] : request.headers) {
        Q_UNUSED(value);
        if (name.compare("Authorization", Qt::CaseInsensitive) == 0
            || name.compare("x-api-key", Qt::CaseInsensitive) == 0 || name.compare("api-key", Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const int defaultPort = a.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
    const int otherDefault = b.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort) == b.port(otherDefault);
}

QCoro::Task<HttpReply> sendOnce(HttpRequest request, bool manualRedirects, CancelToken token);

} // namespace

QCoro::Task<HttpReply> httpSend(HttpRequest request, CancelToken token)
{
    if (!carriesKey(request)) {
        HttpReply plain = co_await sendOnce(std::move(request), false, token);
        co_return plain;
    }
    // A keyed request follows redirects on its own origin only; a redirect
    // elsewhere comes back as the reply it is ("HTTP 302").
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    for (int hop = 0;; ++hop) {
        HttpReply reply = co_await sendOnce(request, true, token);
        if (!isRedirectStatus(reply.status) || hop >= kMaxKeyedRedirects)
            co_return reply;
        const QUrl from(request.url, QUrl::StrictMode);
        const QByteArray location = reply.header("Location");
        if (location.isEmpty())
            co_return reply;
        const QUrl to = from.resolved(QUrl(QString::fromUtf8(location)));
        if (!to.isValid() || !sameOrigin(from, to))
            co_return reply;
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0)
            throw HttpError(HttpError::Kind::TimedOut, QStringLiteral("The request timed out."));
        request.url = to.toString(QUrl::FullyEncoded);
        request.timeout = remaining;
        if (reply.status == 303 || ((reply.status == 301 || reply.status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.clear();
        }
    }
}

namespace {

QCoro::Task<HttpReply> sendOnce(HttpRequest request, bool manualRedirects, CancelToken token)
{
    token.throwIfCancelled();

    const QUrl url(request.url, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw HttpError(HttpError::Kind::InvalidUrl, QStringLiteral("Invalid URL: %1").arg(request.url));

    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    // A direct request goes out as HTTP/1.1 only. Qt 6.4 keeps the requests
    // that wait for a new HTTP/2 connection (host lookup, connect, TLS) in
    // one list by priority, and one that leaves the list early takes every
    // other of its priority with it (see Http2WaitingReplies). A failed host
    // look-up does so too: Qt fails the requests in the list, then drops
    // with them one that came meanwhile and waits for a look-up of its own,
    // which is then never sent nor failed and sits until its deadline. On
    // HTTP/1.1 each waiting request fails or goes on by itself. Through a
    // proxy see mayUseHttp2; there the look-up Qt makes is of the proxy's
    // name, so that name is looked up first: one that does not resolve ends
    // the request here, one that does is known to Qt's resolver when Qt
    // looks it up.
    const QNetworkProxy proxy = proxyForUrl(url);
    const bool http2 = mayUseHttp2(proxy, url);
    if (http2) {
        const QString proxyHost = proxy.hostName();
        const Lookup lookup = co_await lookUp(proxyHost, request.timeout, token);
        if (lookup == Lookup::Cancelled)
            throw CancelledError();
        if (lookup == Lookup::Unanswered)
            throw HttpError(HttpError::Kind::TimedOut, QStringLiteral("The request timed out."));
        if (lookup == Lookup::NotFound)
            throw HttpError(HttpError::Kind::Transport, proxyHostNotFound(proxy, url));
    }
    QNetworkRequest netRequest(url);
    netRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, http2);
    netRequest.setAttribute(QNetworkRequest::Http2CleartextAllowedAttribute, http2);
    for (const auto &[name, value] : request.headers)
        netRequest.setRawHeader(name, value);
    if (manualRedirects)
        netRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        request.body.isEmpty() && request.method != "POST" && request.method != "PUT"
            ? sharedNetworkManager().sendCustomRequest(netRequest, request.method)
            : sharedNetworkManager().sendCustomRequest(netRequest, request.method, request.body));
    if (http2)
        http2WaitingReplies()->follow(reply.get(), url);
    // What follows listens to the reply only while this request runs: a
    // reply whose end has to wait (Http2WaitingReplies) is never read again.
    QObject listening;

    // Read as data arrives so an oversized body is refused before it is held.
    struct Sink {
        QByteArray data;
        bool tooLarge = false;
        bool cut = false;
        // The read bound has reached Qt's HTTP thread for this connection.
        bool bounded = false;
        QString rejectedIssuer;
    };
    auto sink = std::make_shared<Sink>();
    QNetworkReply *raw = reply.get();
    const qint64 cap = request.maxBodyBytes;
    const bool cutLongBody = request.cutLongBody;
    // Bound what the network layer buffers for us, so an oversized body is
    // never held whole before it is refused. Qt hands the bound to its HTTP
    // thread, which then reads on for the request at once. That read is only
    // sound once the request's connection can read replies:
    // - a plain connection can from the start. Qt hands the bound on only
    //   for a request it has already started: one without a body starts
    //   above, one with a body on the next event-loop turn (a bound set
    //   before that is dropped). So it is set again right after that turn;
    //   a non-empty body is sent only once this thread has handed it over,
    //   which comes after the bound, so no reply can be read before it
    //   applies.
    // - a secure one only once its TLS session is up. Before that, Qt 6.4
    //   may already have given it the request, without the part that reads
    //   replies: when a proxy asks for a login (its 407 to CONNECT), Qt's
    //   HTTP thread hands the request to the tunnel's connection, asks this
    //   thread for the login and fails the request only on a later turn. A
    //   bound that reaches it meanwhile makes it read through a null
    //   pointer. So the bound comes with `encrypted` (the request is not yet
    //   sent), or with the reply's head on a connection that was already up.
    //   (Where HTTP/2 is agreed, only the first request waiting for the
    //   connection gets `encrypted`, while still in the connection's list;
    //   the others get the bound with their head.)
    const qint64 readBuffer = std::min<qint64>(cap + 1, kReplyReadBufferBytes);
    auto bound = [raw, sink, readBuffer] {
        raw->setReadBufferSize(readBuffer);
        sink->bounded = true;
    };
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        bound();
        QMetaObject::invokeMethod(raw, bound, Qt::QueuedConnection);
    }
    // Also after a redirect to a secure address: the new connection starts
    // without the bound.
    QObject::connect(raw, &QNetworkReply::encrypted, &listening, bound);
    auto drain = [raw, sink, cap, cutLongBody] {
        if (sink->tooLarge || sink->cut)
            return;
        const qint64 declared = raw->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (cutLongBody) {
            // Keep what fits; once more is declared or arrives, stop reading.
            readInto(sink->data, *raw, std::min(cap - sink->data.size(), raw->bytesAvailable()), declared, cap);
            if (sink->data.size() >= cap && (declared > cap || raw->bytesAvailable() > 0)) {
                sink->cut = true;
                raw->abort();
            }
            return;
        }
        if (declared > cap || sink->data.size() + raw->bytesAvailable() > cap) {
            sink->tooLarge = true;
            raw->abort();
            return;
        }
        readInto(sink->data, *raw, raw->bytesAvailable(), declared, cap);
    };
    // Certificate errors are never ignored; the issuer is kept for the log.
    QObject::connect(raw, &QNetworkReply::sslErrors, &listening, [sink](const QList<QSslError> &errors) {
        for (const QSslError &e : errors) {
            if (!e.certificate().isNull() && sink->rejectedIssuer.isEmpty())
                sink->rejectedIssuer = e.certificate().issuerDisplayName();
        }
    });
    // Data from a connection that was up before this request (no
    // `encrypted`): the bound goes with it.
    auto boundAndDrain = [sink, bound, drain] {
        if (!sink->bounded)
            bound();
        drain();
    };
    QObject::connect(raw, &QNetworkReply::readyRead, &listening, boundAndDrain);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, &listening, boundAndDrain);

    // Rounded up: a limit is never cut short by the part of a millisecond
    // that has already passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const std::chrono::milliseconds remaining = std::max(left, std::chrono::milliseconds(0));
    enum { Finished, TimedOut, Cancelled };
    WaitAny wait;
    wait.onSignal(raw, &QNetworkReply::finished, Finished).onTimeout(remaining, TimedOut).onCancel(token, Cancelled);
    const int outcome = raw->isFinished() ? int(Finished) : co_await wait;

    if (outcome == TimedOut) {
        reply.reset();
        throw HttpError(HttpError::Kind::TimedOut, QStringLiteral("The request timed out."));
    }
    if (outcome == Cancelled) {
        reply.reset();
        throw CancelledError();
    }

    if (!sink->tooLarge && !sink->cut)
        drain();
    const QVariant statusAttr = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (sink->cut && statusAttr.isValid()) {
        // The status and headers came; the rest of the body is not wanted.
        HttpReply cut;
        cut.status = statusAttr.toInt();
        cut.body = std::move(sink->data);
        cut.bodyCut = true;
        for (const auto &pair : raw->rawHeaderPairs())
            cut.headers.append({pair.first, pair.second});
        co_return cut;
    }
    if (sink->tooLarge) {
        throw HttpError(HttpError::Kind::TooLarge,
                        QStringLiteral("Reply body larger than %1 MiB").arg(cap / (1024 * 1024)));
    }

    if (raw->error() == QNetworkReply::SslHandshakeFailedError)
        throw HttpError(HttpError::Kind::Tls, raw->errorString(), sink->rejectedIssuer);

    // A proxy that wants a login did answer: its 407 is a reply like any other
    // status, also when it refused a tunnel's CONNECT (where Qt keeps no status).
    const bool proxyWantsLogin = raw->error() == QNetworkReply::ProxyAuthenticationRequiredError;
    if (!proxyWantsLogin
        && (isTransferFailure(raw->error()) || (!statusAttr.isValid() && raw->error() != QNetworkReply::NoError))) {
        const QNetworkReply::NetworkError error = raw->error();
        const QString errorString = raw->errorString();
        const QString text = co_await transferFailureText(error, errorString, url, statusAttr.isValid());
        throw HttpError(HttpError::Kind::Transport, text);
    }

    HttpReply result;
    result.status = statusAttr.isValid() ? statusAttr.toInt() : (proxyWantsLogin ? kProxyAuthenticationRequired : 0);
    result.body = std::move(sink->data);
    for (const auto &pair : raw->rawHeaderPairs())
        result.headers.append({pair.first, pair.second});
    co_return result;
}

} // namespace

QString bodyPrefix(const QByteArray &body, qsizetype maxBytes)
{
    const QByteArray prefix = body.left(maxBytes);
    if (!prefix.isValidUtf8())
        return {};
    return QString::fromUtf8(prefix);
}

QString requestLogLine(const QByteArray &method, const QString &path, int status)
{
    return QString::fromLatin1(method) + QLatin1Char(' ') + path + QStringLiteral(" \u2192 ") + QString::number(status);
}

} // namespace velk
