#include "Http.h"

#include "Async.h"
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
#include <QTcpSocket>
#include <QTimer>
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

// Whether a host name resolves, as Qt's resolver answers it. An address
// always does; a look-up that outlasts the limit counts as found.
QCoro::Task<bool> hostResolves(QString host, std::chrono::milliseconds limit)
{
    QHostAddress address;
    if (address.setAddress(host))
        co_return true;
    auto found = std::make_shared<bool>(true);
    auto answered = std::make_unique<Trigger>();
    Trigger *trigger = answered.get();
    QHostInfo::lookupHost(host, trigger, [found, trigger](const QHostInfo &info) {
        *found = info.error() == QHostInfo::NoError && !info.addresses().isEmpty();
        trigger->fire();
    });
    WaitAny wait;
    wait.onTrigger(trigger, 0).onTimeout(limit, 1);
    co_await wait;
    co_return *found;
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

// How soon after it took a connection a proxy that hangs up closes it "at
// once"; a proxy that closes an idle connection later is left to Qt.
constexpr std::chrono::milliseconds kProxyHangUpWindow{1000};

// Qt 6.4's HTTP/1.1 path loses a proxy that hangs up at once on a request
// it tunnels (CONNECT) or carries (SOCKS): Qt gives a request to one of its
// connections only once that connection is up; when the proxy ends the
// connection before (Qt's ProxyConnectionClosedError), the connection asks
// to resend its request, which it does not have, and stays marked as
// connecting (or encrypting), so it is never used again and the request is
// neither sent nor failed: it sits until its deadline. So beside such a
// request a connection of our own to the proxy, which sends nothing, watches
// whether the proxy hangs up at once; it reads nothing and, once the window
// has passed or the request got somewhere, it goes.
class ProxyHangUpWatch {
public:
    explicit ProxyHangUpWatch(const QNetworkProxy &proxy)
    {
        m_socket.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        m_window.setSingleShot(true);
        m_window.setInterval(kProxyHangUpWindow);
        QObject::connect(&m_window, &QTimer::timeout, &m_socket, [this] { m_socket.abort(); });
        QObject::connect(&m_socket, &QTcpSocket::connected, &m_socket, [this] { m_window.start(); });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, &m_socket, [this] {
            if (m_window.isActive())
                m_hungUp.fire();
            m_window.stop();
        });
        m_socket.connectToHost(proxy.hostName(), proxy.port());
    }
    ~ProxyHangUpWatch() { stop(); }
    ProxyHangUpWatch(const ProxyHangUpWatch &) = delete;
    ProxyHangUpWatch &operator=(const ProxyHangUpWatch &) = delete;

    // Fires when the proxy closed the watching connection within the window.
    Trigger *hungUp() { return &m_hungUp; }
    // Lives as long as the watch: connections to it end with it.
    QObject *context() { return &m_socket; }
    void stop()
    {
        m_window.stop();
        m_socket.abort();
    }

private:
    QTcpSocket m_socket;
    QTimer m_window;
    Trigger m_hungUp;
};

// Whether Qt hands the request to the proxy through a socket of its own
// that can lose a hang-up: a tunnel through an HTTP proxy, or a SOCKS proxy.
bool needsHangUpWatch(const QNetworkProxy &proxy, const QUrl &url)
{
    return proxy.type() == QNetworkProxy::Socks5Proxy
        || (proxy.type() == QNetworkProxy::HttpProxy
            && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0);
}

struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const
    {
        if (!reply)
            return;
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
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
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

    QNetworkRequest netRequest(url);
    // HTTP/1.1 only. Qt 6.4 keeps the requests that wait for a new HTTP/2
    // connection (host lookup, connect, TLS) in one list by priority, and a
    // waiting request that ends early (its lookup failed, it was aborted)
    // takes every other waiting request of its priority out with it: those
    // are never sent nor failed and sit until their deadline. On HTTP/1.1
    // each waiting request fails or goes on by itself.
    netRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (const auto &[name, value] : request.headers)
        netRequest.setRawHeader(name, value);
    if (manualRedirects)
        netRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        request.body.isEmpty() && request.method != "POST" && request.method != "PUT"
            ? sharedNetworkManager().sendCustomRequest(netRequest, request.method)
            : sharedNetworkManager().sendCustomRequest(netRequest, request.method, request.body));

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
    QObject::connect(raw, &QNetworkReply::encrypted, raw, bound);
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
    QObject::connect(raw, &QNetworkReply::sslErrors, raw, [sink](const QList<QSslError> &errors) {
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
    QObject::connect(raw, &QNetworkReply::readyRead, raw, boundAndDrain);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, boundAndDrain);

    const QNetworkProxy proxy = proxyForUrl(url);
    std::unique_ptr<ProxyHangUpWatch> watch;
    if (needsHangUpWatch(proxy, url)) {
        watch = std::make_unique<ProxyHangUpWatch>(proxy);
        // Once the request is on its way, the proxy has taken it.
        ProxyHangUpWatch *watching = watch.get();
        auto through = [watching] { watching->stop(); };
        QObject::connect(raw, &QNetworkReply::requestSent, watching->context(), through);
        QObject::connect(raw, &QNetworkReply::encrypted, watching->context(), through);
        QObject::connect(raw, &QNetworkReply::metaDataChanged, watching->context(), through);
    }

    enum { Finished, TimedOut, Cancelled, ProxyHungUp };
    WaitAny wait;
    wait.onSignal(raw, &QNetworkReply::finished, Finished)
        .onTimeout(request.timeout, TimedOut)
        .onCancel(token, Cancelled);
    if (watch)
        wait.onTrigger(watch->hungUp(), ProxyHungUp);
    const int outcome = raw->isFinished() ? int(Finished) : co_await wait;
    watch.reset();

    if (outcome == ProxyHungUp) {
        reply.reset();
        throw HttpError(HttpError::Kind::Transport, proxyClosedText(proxy, url));
    }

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
