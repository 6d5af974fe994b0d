/*
 * Sends HTTP requests as coroutines under a time limit, with cancellation and restricted
 * redirects. httpSend() loops over sendOnce(), which performs a single transfer, and asks
 * mayFollow() whether a redirect is followed or handed to the caller as the reply. An invalid URL
 * or a timeout leaves as HttpError, a cancelled token as CancelledError. The smaller functions
 * prepare JSON bodies, look up headers and turn parts of an exchange into text.
 */
#include "Http.h"

#include "Async.h"
#include "HttpTransfer.h"
#include "ProxyEnvironment.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace velk {

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

QByteArray HttpReply::header(const QByteArray &name) const
{
    // The first match wins when a header is repeated. A missing header and an empty one both give
    // an empty result.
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
    // An existing Content-Type is overwritten in place, whatever its letter case, so no second one
    // is added beside it.
    for (auto &[name, value] : request.headers) {
        if (name.compare("Content-Type", Qt::CaseInsensitive) == 0) {
            value = "application/json";
            return;
        }
    }
    request.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
}

namespace {

constexpr int kMaxRedirects = 10;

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

bool isSecure(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    // A missing port counts as the default, so an https address without a port equals the same one
    // with port 443.
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(isSecure(a) ? 443 : 80) == b.port(isSecure(b) ? 443 : 80);
}

// Whether a redirect from `from` to `to` is followed: a keyed request on its
// own origin only; others anywhere over http or https, but never from a
// secure address to a plain one.
bool mayFollow(const HttpRequest &request, const QUrl &from, const QUrl &to)
{
    if (!to.isValid() || to.host().isEmpty())
        return false;
    const QString scheme = to.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    // The key travels in the headers, which are resent on each hop, so scheme, host and port must
    // all stay the same. Even a move from http to https on one host is refused.
    if (carriesKey(request))
        return sameOrigin(from, to);
    return !isSecure(from) || isSecure(to);
}

// Rounded up: a limit is never cut short by the part of a millisecond that
// has already passed.
std::chrono::milliseconds remainingUntil(std::chrono::steady_clock::time_point deadline)
{
    // With 0.4 ms left this gives 1 ms; a deadline already passed gives 0, not a negative value.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

QCoro::Task<HttpReply> sendOnce(HttpRequest request, CancelToken token);

} // namespace

QCoro::Task<HttpReply> httpSend(HttpRequest request, CancelToken token)
{
    // Fixed once, so all hops share one limit: of 30 seconds with 12 used, the next hop gets 18.
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    for (int hop = 0;; ++hop) {
        HttpReply reply = co_await sendOnce(request, token);
        // Counting from 0, ten redirects are followed, which makes eleven requests at most. After
        // that the redirect itself is returned as the reply, not an error.
        if (!isRedirectStatus(reply.status) || hop >= kMaxRedirects)
            co_return reply;
        const QUrl from(request.url, QUrl::StrictMode);
        const QByteArray location = reply.header("Location");
        if (location.isEmpty())
            co_return reply;
        // Location may be relative, so it is resolved against the address just requested.
        const QUrl to = from.resolved(QUrl(QString::fromUtf8(location)));
        if (!mayFollow(request, from, to))
            co_return reply;
        const std::chrono::milliseconds remaining = remainingUntil(deadline);
        if (remaining.count() <= 0)
            throw HttpError(HttpError::Kind::TimedOut, QStringLiteral("The request timed out."));
        request.url = to.toString(QUrl::FullyEncoded);
        request.timeout = remaining;
        // A 303 continues as a GET without a body, and so does a 301 or 302 answering a POST. A
        // 307 or 308 repeats the method and body unchanged.
        if (reply.status == 303 || ((reply.status == 301 || reply.status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.clear();
        }
    }
}

namespace {

QCoro::Task<HttpReply> sendOnce(HttpRequest request, CancelToken token)
{
    // A token cancelled between two hops stops the request here, before a transfer is created.
    token.throwIfCancelled();

    const QUrl url(request.url, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw HttpError(HttpError::Kind::InvalidUrl, QStringLiteral("Invalid URL: %1").arg(request.url));

    // Taken before the proxy lookup, so time spent there counts against the limit the wait below
    // gets.
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    const std::chrono::milliseconds limit = remainingUntil(deadline);
    const QNetworkProxy proxy = proxyForUrl(url);
    // curl gets the limit too, rounded up; the timer below keeps it exactly.
    auto transfer = std::make_unique<HttpTransfer>(request, url, proxy, limit);
    transfer->start();

    enum { Finished, TimedOut, Cancelled };
    WaitAny wait;
    wait.onTrigger(transfer->done(), Finished).onTimeout(remainingUntil(deadline), TimedOut).onCancel(token, Cancelled);
    const int outcome = co_await wait;
    if (outcome == TimedOut) {
        // Off the engine at once: nothing more of it goes out.
        transfer.reset();
        throw HttpError(HttpError::Kind::TimedOut, QStringLiteral("The request timed out."));
    }
    if (outcome == Cancelled) {
        transfer.reset();
        throw CancelledError();
    }
    HttpReply reply = transfer->takeReply();
    co_return reply;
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
    // GET, /v1/models and 200 give "GET /v1/models → 200".
    return QString::fromLatin1(method) + QLatin1Char(' ') + path + QStringLiteral(" \u2192 ") + QString::number(status);
}

} // namespace velk
