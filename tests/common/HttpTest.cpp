#include "common/Http.h"

#include "support/EventLoopChecker.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackProxy.h"
#include "support/ProxyProcess.h"
#include "support/TestSupport.h"
#include "support/TlsFixture.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

struct Sent {
    std::optional<HttpReply> reply;
    std::optional<HttpError::Kind> error;
    QString what;
    bool cancelled = false;
};

QCoro::Task<Sent> send(HttpRequest request, CancelToken token = {})
{
    test::Outcome<HttpReply> settled = co_await settle(httpSend(std::move(request), token));
    Sent out;
    out.reply = settled.value;
    out.what = settled.what;
    out.cancelled = settled.threw<CancelledError>();
    if (settled.error && !out.cancelled) {
        try {
            std::rethrow_exception(settled.error);
        } catch (const HttpError &e) {
            out.error = e.kind();
        } catch (...) {
        }
    }
    co_return out;
}

HttpRequest get(const QString &url, std::chrono::milliseconds timeout = 5s)
{
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    return r;
}

QString outcomeText(const Sent &sent)
{
    if (sent.reply)
        return QStringLiteral("HTTP %1").arg(sent.reply->status);
    if (sent.cancelled)
        return QStringLiteral("cancelled");
    if (!sent.error)
        return QStringLiteral("other error: ") + sent.what;
    switch (*sent.error) {
    case HttpError::Kind::InvalidUrl: return QStringLiteral("InvalidUrl: ") + sent.what;
    case HttpError::Kind::Transport: return QStringLiteral("Transport: ") + sent.what;
    case HttpError::Kind::TimedOut: return QStringLiteral("TimedOut: ") + sent.what;
    case HttpError::Kind::TooLarge: return QStringLiteral("TooLarge: ") + sent.what;
    case HttpError::Kind::Tls: return QStringLiteral("Tls: ") + sent.what;
    }
    return sent.what;
}

// Sends the request and counts how it ended.
QCoro::Task<void> tallyOutcome(HttpRequest request, std::shared_ptr<QMap<QString, int>> outcomes)
{
    const Sent sent = co_await send(std::move(request));
    const QString text = outcomeText(sent);
    ++(*outcomes)[text];
}

std::string describe(const QMap<QString, int> &outcomes)
{
    QString text;
    for (auto it = outcomes.cbegin(); it != outcomes.cend(); ++it)
        text += QStringLiteral("\n  %1 × %2").arg(it.value()).arg(it.key());
    return text.toStdString();
}

// Sends `perHost` token requests (POST, 5 s each) to every host, one round a
// millisecond, as checks running side by side send them while the earlier
// ones are still under way, and counts how they ended once all have.
QMap<QString, int> postTokensSideBySide(const QStringList &hosts, int perHost)
{
    auto outcomes = std::make_shared<QMap<QString, int>>();
    int rounds = 0;
    QTimer pace;
    pace.setInterval(1ms);
    QObject::connect(&pace, &QTimer::timeout, [&] {
        for (const QString &host : hosts) {
            HttpRequest request = get(QStringLiteral("https://%1/v1/sessions/token").arg(host), 5s);
            request.method = "POST";
            request.body = "{}";
            tallyOutcome(std::move(request), outcomes);
        }
        if (++rounds == perHost)
            pace.stop();
    });
    pace.start();
    const bool settled = spinUntil(
        [&] {
            int n = 0;
            for (const int count : std::as_const(*outcomes))
                n += count;
            return n == perHost * int(hosts.size());
        },
        60s);
    EXPECT_TRUE(settled) << describe(*outcomes);
    return *outcomes;
}

// The GUI thread is never held by the engine for more than a moment while
// replies arrive, however much comes.
void expectBriefStalls(const EventLoopChecker &loop, const char *what)
{
    std::printf("[ figure ] longest GUI-thread stall, %s: %s\n", what, loop.describeLongestStall().c_str());
    EXPECT_LT(loop.longestStall().count(), 50) << what << ": " << loop.describeLongestStall();
}

std::string describe(const QList<ProxyProcess::Request> &received)
{
    QString text = QStringLiteral("the proxy had %1 request(s):").arg(received.size());
    for (const ProxyProcess::Request &request : received)
        text += QStringLiteral("\n  %1 %2 %3").arg(request.method, request.target, request.head.left(120));
    return text.toStdString();
}

} // namespace

TEST(Http, ReturnsAnyReplyWithItsStatusAndBody)
{
    LoopbackHttpServer server;
    server.respond(QStringLiteral("/ok"), 200, R"({"status":"ok"})");
    server.respond(QStringLiteral("/down"), 503, "busy");

    Sent ok = await(send(get(server.url(QStringLiteral("/ok")))));
    ASSERT_TRUE(ok.reply);
    EXPECT_EQ(ok.reply->status, 200);
    EXPECT_EQ(ok.reply->body, QByteArray(R"({"status":"ok"})"));
    EXPECT_EQ(ok.reply->header("content-type"), QByteArray("application/json"));

    Sent down = await(send(get(server.url(QStringLiteral("/down")))));
    ASSERT_TRUE(down.reply);
    EXPECT_EQ(down.reply->status, 503);
    EXPECT_EQ(down.reply->body, QByteArray("busy"));

    HttpRequest post = get(server.url(QStringLiteral("/ok")));
    post.method = "POST";
    post.body = "{}";
    post.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    Sent posted = await(send(post));
    ASSERT_TRUE(posted.reply);
    ASSERT_FALSE(server.requests().isEmpty());
    EXPECT_EQ(server.requests().last().method, QByteArray("POST"));
    EXPECT_EQ(server.requests().last().body, QByteArray("{}"));
}

TEST(Http, AKeyedRequestFollowsSameOriginRedirectsOnly)
{
    // Another port is another origin: the key must not go there.
    LoopbackHttpServer elsewhere;
    elsewhere.respond(QStringLiteral("/steal"), 200, R"({"stolen":true})");
    LoopbackHttpServer server;
    server.redirect(QStringLiteral("/away"), 302, elsewhere.url(QStringLiteral("/steal")));
    server.redirect(QStringLiteral("/away307"), 307, elsewhere.url(QStringLiteral("/steal")));
    server.redirect(QStringLiteral("/moved"), 301, QStringLiteral("/ok"));
    server.respond(QStringLiteral("/ok"), 200, R"({"status":"ok"})");

    for (const QByteArray &header : {QByteArray("Authorization"), QByteArray("x-api-key")}) {
        SCOPED_TRACE(header.constData());
        for (const auto &[path, status] : {std::pair{"/away", 302}, std::pair{"/away307", 307}}) {
            HttpRequest keyed = get(server.url(QString::fromLatin1(path)));
            keyed.headers.append({header, QByteArray("Bearer sk-secret-key")});
            const Sent out = await(send(keyed));
            ASSERT_TRUE(out.reply) << out.what.toStdString();
            EXPECT_EQ(out.reply->status, status);
        }
        HttpRequest sameOrigin = get(server.url(QStringLiteral("/moved")));
        sameOrigin.headers.append({header, QByteArray("Bearer sk-secret-key")});
        const Sent followed = await(send(sameOrigin));
        ASSERT_TRUE(followed.reply) << followed.what.toStdString();
        EXPECT_EQ(followed.reply->status, 200);
        EXPECT_EQ(followed.reply->body, QByteArray(R"({"status":"ok"})"));
    }
    EXPECT_TRUE(elsewhere.requests().isEmpty());

    // A request without a key follows a redirect to another origin.
    const Sent plain = await(send(get(server.url(QStringLiteral("/away")))));
    ASSERT_TRUE(plain.reply);
    EXPECT_EQ(plain.reply->status, 200);
    EXPECT_EQ(elsewhere.requests().size(), 1);
}

TEST(Http, NothingListeningThrowsPromptly)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();

    QElapsedTimer clock;
    clock.start();
    Sent out = await(send(get(QStringLiteral("http://127.0.0.1:%1/health").arg(port), 8s)));
    EXPECT_EQ(out.error, HttpError::Kind::Transport);
    EXPECT_FALSE(out.what.isEmpty());
    EXPECT_LT(clock.elapsed(), 2000);
}

// Requests to hosts that do not resolve, sent one after another while the
// lookups of the earlier ones are still failing (as checks running side by
// side do): every one fails with the lookup's own error, none waits for its
// deadline. Each host has a stream of its own.
TEST(Http, EveryRequestToAMissingHostFailsWithTheLookupError)
{
    ASSERT_EQ(qgetenv("VELK_CONFINED"), QByteArray("1")) << "looks up missing hosts: runs only confined, where no "
                                                            "lookup leaves the machine";
    SystemProxyScope noProxy{QString()};
    const QStringList hosts = {QStringLiteral("api.velk-missing-host.invalid"),
                               QStringLiteral("app.velk-missing-host.invalid"),
                               QStringLiteral("ws.velk-missing-host.invalid"),
                               QStringLiteral("cdn.velk-missing-host.invalid")};
    constexpr int kRequestsPerHost = 100;

    const QMap<QString, int> outcomes = postTokensSideBySide(hosts, kRequestsPerHost);

    QMap<QString, int> expected;
    for (const QString &host : hosts)
        expected.insert(QStringLiteral("Transport: Host %1 not found").arg(host), kRequestsPerHost);
    EXPECT_EQ(outcomes, expected) << describe(outcomes);
}

TEST(Http, SilentServerRunsIntoOurOwnTimeout)
{
    LoopbackHttpServer server;
    server.hang(QStringLiteral("/slow"));
    EventLoopChecker loop;
    QElapsedTimer clock;
    clock.start();
    Sent out = await(send(get(server.url(QStringLiteral("/slow")), 150ms)));
    EXPECT_TRUE(loop.keptTurning());
    EXPECT_EQ(out.error, HttpError::Kind::TimedOut);
    EXPECT_EQ(out.what, QStringLiteral("The request timed out."));
    EXPECT_GE(clock.elapsed(), 150);
    EXPECT_LT(clock.elapsed(), 3000);
}

TEST(Http, CancellationAbortsThePendingRequest)
{
    LoopbackHttpServer server;
    server.hang(QStringLiteral("/slow"));
    CancelSource source;
    QCoro::Task<Sent> sending = send(get(server.url(QStringLiteral("/slow")), 30s), source.token());
    // Cancel only once the server holds the request, however slow the machine.
    ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 1; }, 10s));
    source.cancel();
    Sent out = await(std::move(sending));
    EXPECT_TRUE(out.cancelled);
    EXPECT_TRUE(spinUntil([&] { return server.disconnects() >= 1; }, 5s));
}

// Two requests wait for the same new TLS connection; cancelling the first
// leaves the second to go on and get its reply once the server answers.
TEST(Http, CancellingOneOfTwoRequestsWaitingForAConnectionLeavesTheOtherRunning)
{
    TlsFixture tls;
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    TrustedInTest trusted(tls.certificate());
    LoopbackHttpServer server(tls.serverConfiguration());
    server.respond(QStringLiteral("/first"), 200, "first");
    server.respond(QStringLiteral("/second"), 200, "second");
    LoopbackHttpServer elsewhere;
    elsewhere.respond(QStringLiteral("/ping"), 200, "pong");

    server.holdConnections();
    CancelSource source;
    QCoro::Task<Sent> first = send(get(server.url(QStringLiteral("/first")), 30s), source.token());
    QCoro::Task<Sent> second = send(get(server.url(QStringLiteral("/second")), 5s));
    source.cancel();
    Sent cancelled = await(std::move(first));
    EXPECT_TRUE(cancelled.cancelled);
    // The network thread takes requests and aborts in the order they were
    // made: once a request made after the cancel has its reply, the abort
    // has been handled there too, still before the connection is accepted.
    Sent ping = await(send(get(elsewhere.url(QStringLiteral("/ping")))));
    ASSERT_TRUE(ping.reply) << outcomeText(ping).toStdString();
    server.acceptConnections();

    Sent out = await(std::move(second));
    ASSERT_TRUE(out.reply) << outcomeText(out).toStdString();
    EXPECT_EQ(out.reply->status, 200);
    EXPECT_EQ(out.reply->body, QByteArray("second"));
}

TEST(Http, OversizedBodyFailsCleanly)
{
    LoopbackHttpServer server;
    server.respond(QStringLiteral("/big"), 200, QByteArray(20 * 1024 * 1024, 'x'));
    server.respondChunked(QStringLiteral("/bigchunked"), 200, QByteArray(20 * 1024 * 1024, 'y'));
    for (const char *path : {"/big", "/bigchunked"}) {
        Sent out = await(send(get(server.url(QString::fromLatin1(path)), 20s)));
        EXPECT_EQ(out.error, HttpError::Kind::TooLarge) << path;
        EXPECT_TRUE(out.what.contains(QStringLiteral("8 MiB"))) << out.what.toStdString();
    }
    HttpRequest small = get(server.url(QStringLiteral("/big")));
    small.maxBodyBytes = 100;
    EXPECT_EQ(await(send(small)).error, HttpError::Kind::TooLarge);
}

// For callers that judge by status: a long body is cut at the bound, the
// reply keeps its status; a body within the bound comes whole.
TEST(Http, ALongBodyIsCutWhenTheCallerAsksForIt)
{
    LoopbackHttpServer server;
    const QByteArray body(200 * 1000, 'x');
    server.respond(QStringLiteral("/tools"), 200, body);
    server.respondChunked(QStringLiteral("/tools-chunked"), 404, body);
    server.respond(QStringLiteral("/short"), 200, "ok");
    struct Case {
        const char *path;
        qint64 bound;
        int status;
        QByteArray body;
        bool cut;
    };
    const Case cases[] = {
        {"/tools", 64 * 1024, 200, body.left(64 * 1024), true},
        {"/tools", 0, 200, QByteArray(), true},
        {"/tools-chunked", 64 * 1024, 404, body.left(64 * 1024), true},
        {"/tools", kMaxReplyBodyBytes, 200, body, false},
        {"/short", 2, 200, "ok", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " bound " + std::to_string(c.bound));
        HttpRequest request = get(server.url(QString::fromLatin1(c.path)));
        request.maxBodyBytes = c.bound;
        request.cutLongBody = true;
        const Sent out = await(send(request));
        ASSERT_TRUE(out.reply.has_value()) << out.what.toStdString();
        EXPECT_EQ(out.reply->status, c.status);
        EXPECT_EQ(out.reply->body, c.body);
        EXPECT_EQ(out.reply->bodyCut, c.cut);
    }
}

TEST(Http, InvalidAddressIsAnError)
{
    for (const char *url : {"", "not a url", "http://"}) {
        Sent out = await(send(get(QString::fromLatin1(url))));
        EXPECT_EQ(out.error, HttpError::Kind::InvalidUrl) << url;
    }
}

TEST(Http, BodyPrefixIsEmptyWhenTheCutSplitsACharacter)
{
    const QByteArray text = QByteArray(499, 'a') + "é" + "tail"; // é occupies bytes 500 and 501
    EXPECT_EQ(bodyPrefix(text, 499), QString(499, QLatin1Char('a')));
    EXPECT_EQ(bodyPrefix(text, 500), QString());
    EXPECT_EQ(bodyPrefix(text, 501), QString(499, QLatin1Char('a')) + QStringLiteral("é"));
    EXPECT_EQ(bodyPrefix(QByteArray("\xff\xfe"), 10), QString());
    EXPECT_EQ(bodyPrefix(QByteArray(), 10), QString());
}

TEST(Http, AnUntrustedCertificateIsATlsErrorNamingItsIssuer)
{
    TlsFixture tls;
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    LoopbackHttpServer server(tls.serverConfiguration());
    server.respond(QStringLiteral("/x"), 200, "secret");
    HttpRequest request;
    request.url = server.url(QStringLiteral("/x"));

    test::Outcome<HttpReply> out = outcomeOf(httpSend(request));
    ASSERT_TRUE(out.threw<HttpError>()) << out.what.toStdString();
    try {
        std::rethrow_exception(out.error);
    } catch (const HttpError &e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Tls);
        EXPECT_EQ(e.certificateIssuer(), QStringLiteral("VELK Test Authority"));
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(Http, BehindAnAuthenticatingProxyA407IsAReplyLikeAnyOtherStatus)
{
    const LoopbackProxy::Credentials login{QStringLiteral("corp.user"), QStringLiteral("pr0xy-S3cret:@/%")};
    struct Case {
        const char *name;
        QString scheme;
        std::optional<LoopbackProxy::Credentials> login;
        int status;
    };
    const QList<Case> cases = {
        {"plain request, right login", QStringLiteral("http"), login, 200},
        {"plain request, no login", QStringLiteral("http"), std::nullopt, 407},
        {"plain request, wrong password", QStringLiteral("http"),
         LoopbackProxy::Credentials{login.user, QStringLiteral("guess")}, 407},
        {"tunnelled request, no login", QStringLiteral("https"), std::nullopt, 407},
        {"tunnelled request, right login", QStringLiteral("https"), login, 200},
        {"tunnelled request, wrong password", QStringLiteral("https"),
         LoopbackProxy::Credentials{login.user, QStringLiteral("guess")}, 407},
    };
    LoopbackHttpServer server;
    server.respond(QStringLiteral("/v1/models"), 200, R"({"data":[]})");
    TlsFixture tls({QStringLiteral("api.velk.test")});
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    TrustedInTest trusted(tls.certificate());
    LoopbackHttpServer secureServer(tls.serverConfiguration());
    secureServer.respond(QStringLiteral("/v1/models"), 200, R"({"data":[]})");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackProxy proxy(login);
        SystemProxyScope systemProxy(proxy.url(c.login));

        const quint16 port = c.scheme == QLatin1String("https") ? secureServer.port() : server.port();
        Sent out = await(send(get(c.scheme + QStringLiteral("://api.velk.test:%1/v1/models").arg(port))));
        ASSERT_TRUE(out.reply) << out.what.toStdString();
        EXPECT_EQ(out.reply->status, c.status);
        ASSERT_FALSE(proxy.requests().isEmpty());
        EXPECT_EQ(proxy.requests().last().admitted, c.status != 407);
        EXPECT_EQ(proxy.requests().last().method, c.scheme == QLatin1String("https") ? "CONNECT" : "GET");
    }
}

// A proxy process of its own that wants a login, with this thread held
// while its 407s come back, as a busy window holds the app's. Every request,
// tunnelled or plain, with a body or without, ends as the proxy's 407, and
// nothing crashes.
TEST(Http, BehindAProxyProcessThatWantsALoginEveryRequestEndsAsIts407)
{
    struct Case {
        const char *answer;
        QString user;
    };
    const QList<Case> cases = {
        {"407-close", {}},
        {"407-keep", {}},
        {"407-close", QStringLiteral("corp.user:pr0xy-S3cret@")},
        {"407-keep", QStringLiteral("corp.user:pr0xy-S3cret@")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.answer) + (c.user.isEmpty() ? ", no login" : ", a login"));
        QList<HttpRequest> requests = {get(QStringLiteral("https://api.openai.com/v1/models")),
                                       get(QStringLiteral("https://openrouter.ai/api/v1/key")),
                                       get(QStringLiteral("http://download.velk.test/release.json"))};
        // The proxy keeps its answers back until it has the requests
        // without a body, so they all come back together.
        const int sentAtOnce = int(requests.size());
        HttpRequest post = get(QStringLiteral("https://api.liveavatar.test/v1/sessions"));
        post.method = "POST";
        setJsonBody(post, QJsonObject{{QStringLiteral("mode"), QStringLiteral("FULL")}});
        requests.append(post);
        ProxyProcess proxy(QString::fromLatin1(c.answer), sentAtOnce);
        ASSERT_TRUE(proxy.isRunning()) << proxy.errors().toStdString();
        SystemProxyScope systemProxy(QStringLiteral("http://") + c.user
                                     + QStringLiteral("127.0.0.1:%1").arg(proxy.port()));

        auto outcomes = std::make_shared<QMap<QString, int>>();
        std::vector<QCoro::Task<void>> tasks;
        for (const HttpRequest &request : requests)
            tasks.push_back(tallyOutcome(request, outcomes));
        // Once the proxy has had them, this thread is held while its
        // answers come back.
        EXPECT_TRUE(spinUntil([&] { return proxy.requests().size() >= sentAtOnce; }, 60s))
            << describe(proxy.requests());
        QThread::msleep(300);

        const auto settled = [&] {
            int count = 0;
            for (const int n : *outcomes)
                count += n;
            return count;
        };
        ASSERT_TRUE(spinUntil([&] { return settled() == requests.size(); }, 30s)) << describe(*outcomes);
        EXPECT_EQ(outcomes->value(QStringLiteral("HTTP 407")), requests.size()) << describe(*outcomes);
    }
}

// A proxy that takes each connection and closes it at once, before it reads
// a byte (as an overloaded or misconfigured one does): every request through
// it, tunnelled or plain, through an HTTP or a SOCKS proxy, ends within a
// moment, saying that the proxy closed the connection and naming the proxy,
// never at its own 8 s deadline ("The request timed out."). The 3 s bound
// lies far from both ends: the proxy is a loopback process that closes in
// microseconds and what the request does meanwhile is a few loopback
// connects (tens of ms here), while the deadline is the probes' 8 s; a
// machine under heavy load still ends well inside it.
TEST(Http, ThroughAProxyThatClosesAtOnceTheRequestEndsAtOnceNamingTheProxy)
{
    ProxyProcess closing(QStringLiteral("close"));
    ASSERT_TRUE(closing.isRunning()) << closing.errors().toStdString();
    const QString proxy = QStringLiteral("127.0.0.1:%1").arg(closing.port());
    struct Case {
        const char *scheme; // of the proxy
        const char *url;
        QString expected;
    };
    const QList<Case> cases = {
        {"http", "https://api.velk.test/v1/models",
         QStringLiteral("The proxy closed the connection (api.velk.test:443 through the HTTP proxy ") + proxy + u')'},
        {"http", "http://api.velk.test/health",
         QStringLiteral("The proxy closed the connection (api.velk.test:80 through the HTTP proxy ") + proxy + u')'},
        {"socks5h", "https://api.velk.test/v1/models",
         QStringLiteral("The proxy closed the connection (api.velk.test:443 through the SOCKS proxy ") + proxy + u')'},
        {"socks5h", "http://api.velk.test/health",
         QStringLiteral("The proxy closed the connection (api.velk.test:80 through the SOCKS proxy ") + proxy + u')'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " proxy, " + c.url);
        SystemProxyScope scope(QString::fromLatin1(c.scheme) + QStringLiteral("://") + proxy);
        const qsizetype before = closing.requests().size();
        QElapsedTimer clock;
        clock.start();
        const Sent out = await(send(get(QString::fromLatin1(c.url), 8s)));
        const qint64 took = clock.elapsed();
        EXPECT_EQ(outcomeText(out).toStdString(), ("Transport: " + c.expected).toStdString());
        EXPECT_LT(took, 3000);
        EXPECT_GE(closing.requests().size(), before + 1) << "the proxy was reached";
    }
}

// A proxy that refuses a tunnel (its CONNECT answered with a status other
// than 2xx, 404 and 407): the request ends naming the status and its
// reason, the host and the proxy, as the WebSockets tell it. A 404 says the
// proxy found no such host.
TEST(Http, AProxyRefusingTheTunnelIsToldWithItsStatus)
{
    const QList<std::pair<QString, QString>> cases = {
        {QStringLiteral("403"),
         QStringLiteral("The proxy refused the tunnel: HTTP 403 Forbidden (api.velk.test:443 "
                        "through the HTTP proxy %1)")},
        {QStringLiteral("404"), QStringLiteral("Host api.velk.test not found by the HTTP proxy %1")},
    };
    for (const auto &[answer, expected] : cases) {
        SCOPED_TRACE(answer.toStdString());
        ProxyProcess refusing{answer};
        ASSERT_TRUE(refusing.isRunning()) << refusing.errors().toStdString();
        const QString proxy = QStringLiteral("127.0.0.1:%1").arg(refusing.port());
        SystemProxyScope scope(QStringLiteral("http://") + proxy);
        const Sent out = await(send(get(QStringLiteral("https://api.velk.test/v1/models"), 8s)));
        EXPECT_EQ(outcomeText(out), QStringLiteral("Transport: ") + expected.arg(proxy));
    }
}

namespace {

// The outside hosts the proxies below stand for; requests to them all take
// the proxy, which tunnels each to its own TLS server.
const QStringList kOutsideHosts = {QStringLiteral("api.velk.test"), QStringLiteral("app.velk.test"),
                                   QStringLiteral("ws.velk.test"), QStringLiteral("cdn.velk.test"),
                                   QStringLiteral("dl.velk.test")};

// How a request ended, with the protocol the TLS server answered in.
QString outcomeWithProtocol(const Sent &sent)
{
    const QString text = outcomeText(sent);
    const QByteArray protocol = sent.reply ? sent.reply->header("x-protocol") : QByteArray();
    return protocol.isEmpty() ? text : text + QStringLiteral(" over ") + QString::fromLatin1(protocol);
}

QCoro::Task<void> tallyWithProtocol(HttpRequest request, std::shared_ptr<QMap<QString, int>> outcomes)
{
    const Sent sent = co_await send(std::move(request));
    const QString text = outcomeWithProtocol(sent);
    ++(*outcomes)[text];
}

int settledCount(const QMap<QString, int> &outcomes)
{
    int count = 0;
    for (const int n : outcomes)
        count += n;
    return count;
}

// The connections the proxy closed on its own (idle, over its cap).
int closedByTheProxy(const ProxyProcess &proxy)
{
    int closed = 0;
    for (const ProxyProcess::Request &request : proxy.requests())
        closed += request.head == u"idle" || request.head == u"over the cap" ? 1 : 0;
    return closed;
}

} // namespace

// Working proxies with the quirks real ones have: one that closes a
// connection which has sent nothing within 200 ms and answers each
// CONNECT only after 800 ms, and one that allows a client 5 connections at a
// time. Each serves the requests it gets: six requests at once to five
// hosts are all answered, as through the same proxy without its quirk, and
// the proxy never closed a connection of ours. Secure requests reach a
// server that speaks HTTP/2 and HTTP/1.1; plain ones through a SOCKS proxy
// one that speaks only HTTP/1.1 and closes each connection after its answer
// (so a second request to its host needs a new connection, which a proxy
// with a cap may find over it while the old ones are still closing: the cap
// is tried with secure requests only).
TEST(Http, ThroughAWorkingProxyWithQuirksEveryRequestIsAnswered)
{
    TlsFixture tls(kOutsideHosts);
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    TrustedInTest trusted(tls.certificate());
    LoopbackHttpServer plainServer;
    for (const char *path : {"/v1/models", "/v1/sessions"})
        plainServer.respond(QString::fromLatin1(path), 200, R"({"ok":true})");
    struct Case {
        const char *name;
        const char *answer;
        const char *scheme;
        const char *urlScheme;
        int idleLimitMs;
        int connectDelayMs;
        int maxConnections;
    };
    const Case cases[] = {
        {"HTTP proxy without quirks", "tunnel", "http", "https", 0, 0, 0},
        {"HTTP proxy, 200 ms idle limit, CONNECT answered after 800 ms", "tunnel", "http", "https", 200, 800, 0},
        {"SOCKS proxy, 200 ms idle limit, CONNECT answered after 800 ms", "socks5-tunnel", "socks5h", "https", 200, 800,
         0},
        {"HTTP proxy, 5 connections per client", "tunnel", "http", "https", 0, 0, 5},
        {"SOCKS proxy, 5 connections per client", "socks5-tunnel", "socks5h", "https", 0, 0, 5},
        {"SOCKS proxy without quirks, plain requests", "socks5-tunnel", "socks5h", "http", 0, 0, 0},
        {"SOCKS proxy, 200 ms idle limit, CONNECT answered after 800 ms, plain requests", "socks5-tunnel", "socks5h",
         "http", 200, 800, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool secure = QLatin1String(c.urlScheme) == QLatin1String("https");
        ProxyProcess::Options options = tunnellingTo(tls, c.answer);
        if (!secure) {
            options.originCertificate.clear();
            options.originKey.clear();
            options.tunnelTo = plainServer.port();
        }
        options.idleLimitMs = c.idleLimitMs;
        options.connectDelayMs = c.connectDelayMs;
        options.maxConnections = c.maxConnections;
        ProxyProcess proxy(options);
        ASSERT_TRUE(proxy.isRunning()) << proxy.errors().toStdString();
        SystemProxyScope scope(QString::fromLatin1(c.scheme) + QStringLiteral("://127.0.0.1:%1").arg(proxy.port()));

        const QString scheme = QString::fromLatin1(c.urlScheme);
        QList<HttpRequest> requests;
        for (const QString &host : kOutsideHosts)
            requests.append(get(QStringLiteral("%1://%2/v1/models").arg(scheme, host), 8s));
        HttpRequest post = get(scheme + QStringLiteral("://api.velk.test/v1/sessions"), 8s);
        post.method = "POST";
        setJsonBody(post, QJsonObject{{QStringLiteral("mode"), QStringLiteral("FULL")}});
        requests.append(post);

        auto outcomes = std::make_shared<QMap<QString, int>>();
        EventLoopChecker loop;
        QElapsedTimer clock;
        clock.start();
        std::vector<QCoro::Task<void>> tasks;
        for (const HttpRequest &request : requests)
            tasks.push_back(tallyWithProtocol(request, outcomes));
        ASSERT_TRUE(spinUntil([&] { return settledCount(*outcomes) == requests.size(); }, 30s)) << describe(*outcomes);
        std::printf("[ figure ] %s: %d requests answered in %lld ms\n", c.name, int(requests.size()), clock.elapsed());
        // Waited for by spinning (with short sleeps of this thread's own,
        // which a busy machine may stretch): the figure is told, not judged.
        std::printf("[ figure ] longest GUI-thread stall, %s: %s\n", c.name, loop.describeLongestStall().c_str());

        QMap<QString, int> expected;
        expected.insert(secure ? QStringLiteral("HTTP 200 over h2") : QStringLiteral("HTTP 200"), int(requests.size()));
        EXPECT_EQ(*outcomes, expected) << describe(*outcomes) << "\n" << describe(proxy.requests());
        EXPECT_EQ(closedByTheProxy(proxy), 0) << describe(proxy.requests());
    }
}

// A proxy that hangs up before it answers: as it accepts the connection, or
// once it has read the request (a filtering proxy refusing a host may read
// the CONNECT line and close). Every request through it, several at once,
// secure or plain, through an HTTP or a SOCKS proxy, ends within a moment
// saying that the proxy closed the connection and naming the proxy, never
// at its own 8 s deadline. The 3 s bound lies far from both ends: the proxy
// is a loopback process that closes in microseconds, while the deadline is
// the probes' 8 s.
TEST(Http, ThroughAProxyThatHangsUpEveryRequestEndsAtOnceNamingTheProxy)
{
    struct Case {
        const char *answer;
        const char *scheme;
        const char *kind;
        const char *urlScheme;
        int port;
    };
    const Case cases[] = {
        {"close", "http", "HTTP", "https", 443},
        {"hang-up", "http", "HTTP", "https", 443},
        {"close", "socks5h", "SOCKS", "https", 443},
        {"socks5-hang-up", "socks5h", "SOCKS", "https", 443},
        {"hang-up", "http", "HTTP", "http", 80},
        {"close", "socks5h", "SOCKS", "http", 80},
        {"socks5-hang-up", "socks5h", "SOCKS", "http", 80},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " proxy answering " + c.answer + ", " + c.urlScheme + " requests");
        ProxyProcess hangingUp{QString::fromLatin1(c.answer)};
        ASSERT_TRUE(hangingUp.isRunning()) << hangingUp.errors().toStdString();
        const QString proxy = QStringLiteral("127.0.0.1:%1").arg(hangingUp.port());
        SystemProxyScope scope(QString::fromLatin1(c.scheme) + QStringLiteral("://") + proxy);

        const QStringList hosts = {QStringLiteral("api.velk.test"), QStringLiteral("api.velk.test"),
                                   QStringLiteral("app.velk.test")};
        auto outcomes = std::make_shared<QMap<QString, int>>();
        QElapsedTimer clock;
        clock.start();
        std::vector<QCoro::Task<void>> tasks;
        for (const QString &host : hosts) {
            const QString url = QStringLiteral("%1://%2/v1/models").arg(QString::fromLatin1(c.urlScheme), host);
            tasks.push_back(tallyOutcome(get(url, 8s), outcomes));
        }
        ASSERT_TRUE(spinUntil([&] { return settledCount(*outcomes) == hosts.size(); }, 30s)) << describe(*outcomes);
        const qint64 took = clock.elapsed();
        std::printf("[ figure ] %s proxy answering %s, %s: %d requests ended in %lld ms; the proxy saw %d "
                    "connection(s)\n",
                    c.kind, c.answer, c.urlScheme, int(hosts.size()), took, int(hangingUp.requests().size()));

        QMap<QString, int> expected;
        for (const QString &host : hosts) {
            ++expected[QStringLiteral("Transport: The proxy closed the connection (%1:%2 through the %3 proxy %4)")
                           .arg(host)
                           .arg(c.port)
                           .arg(QString::fromLatin1(c.kind), proxy)];
        }
        EXPECT_EQ(*outcomes, expected) << describe(*outcomes);
        EXPECT_LT(took, 3000);
        EXPECT_FALSE(hangingUp.requests().isEmpty()) << "the proxy was reached";
    }
}

// Requests to one host that wait together for the tunnel (the proxy answers
// CONNECT only after 1.5 s): one is cancelled and one runs into its own
// deadline meanwhile. The third is still sent and answered.
TEST(Http, ARequestEndedWhileItsTunnelIsSetUpLeavesTheOthersToItsHostRunning)
{
    TlsFixture tls(kOutsideHosts);
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    TrustedInTest trusted(tls.certificate());
    for (const auto &[answer, scheme] : {std::pair{"tunnel", "http"}, std::pair{"socks5-tunnel", "socks5h"}}) {
        SCOPED_TRACE(std::string(scheme) + " proxy");
        ProxyProcess::Options options = tunnellingTo(tls, answer);
        options.connectDelayMs = 1500;
        ProxyProcess proxy(options);
        ASSERT_TRUE(proxy.isRunning()) << proxy.errors().toStdString();
        SystemProxyScope scope(QString::fromLatin1(scheme) + QStringLiteral("://127.0.0.1:%1").arg(proxy.port()));

        CancelSource source;
        QCoro::Task<Sent> cancelled = send(get(QStringLiteral("https://api.velk.test/cancelled"), 30s), source.token());
        QCoro::Task<Sent> answered = send(get(QStringLiteral("https://api.velk.test/answered"), 8s));
        QCoro::Task<Sent> timedOut = send(get(QStringLiteral("https://api.velk.test/timed-out"), 300ms));
        // Cancel once the proxy has the tunnel's request, however slow the
        // machine: all three wait for the tunnel then.
        ASSERT_TRUE(spinUntil([&] { return !proxy.requests().isEmpty(); }, 10s));
        source.cancel();

        const Sent first = await(std::move(cancelled));
        EXPECT_TRUE(first.cancelled) << outcomeText(first).toStdString();
        const Sent third = await(std::move(timedOut));
        EXPECT_EQ(outcomeText(third).toStdString(), "TimedOut: The request timed out.");
        QElapsedTimer clock;
        clock.start();
        const Sent second = await(std::move(answered));
        std::printf("[ figure ] %s proxy: the remaining request answered %lld ms after the others ended\n", scheme,
                    clock.elapsed());
        EXPECT_EQ(outcomeWithProtocol(second).toStdString(), "HTTP 200 over h2") << describe(proxy.requests());
    }
}

// A proxy whose own name does not resolve, with many requests at once to a
// few hosts (as checks running side by side send them): every request ends
// with the proxy's name not found, none waits for its deadline.
TEST(Http, ThroughAProxyWhoseNameDoesNotResolveEveryRequestAtOnceEndsNamingIt)
{
    ASSERT_EQ(qgetenv("VELK_CONFINED"), QByteArray("1")) << "looks up missing hosts: runs only confined, where no "
                                                            "lookup leaves the machine";
    struct Case {
        ProxyEnvironment::Variables variables;
        QString expected;
    };
    const QList<Case> cases = {
        {{{QStringLiteral("https_proxy"), QStringLiteral("http://proxy.velk-missing-host.invalid:3128")}},
         QStringLiteral("Transport: Proxy host proxy.velk-missing-host.invalid not found (the HTTP proxy "
                        "proxy.velk-missing-host.invalid:3128 from https_proxy)")},
        {{{QStringLiteral("all_proxy"), QStringLiteral("socks5h://socks.velk-missing-host.invalid")}},
         QStringLiteral("Transport: Proxy host socks.velk-missing-host.invalid not found (the SOCKS proxy "
                        "socks.velk-missing-host.invalid:1080 from all_proxy)")},
    };
    constexpr int kRequestsPerHost = 25;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        SystemProxyScope scope(c.variables);
        const QMap<QString, int> outcomes = postTokensSideBySide(kOutsideHosts, kRequestsPerHost);

        QMap<QString, int> expected;
        expected.insert(c.expected, kRequestsPerHost * int(kOutsideHosts.size()));
        EXPECT_EQ(outcomes, expected) << describe(outcomes);
    }
}

// Through a proxy, a secure request goes out as HTTP/2 where the host
// speaks it; the bounds on a reply's body hold there as on HTTP/1.1: a body
// beyond the request's bound fails the request (declared or not), or, for a
// caller that asked for it, is cut at the bound with the status kept.
TEST(Http, ThroughAProxyOverHttp2TheBoundsOnABodyHold)
{
    TlsFixture tls(kOutsideHosts);
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    TrustedInTest trusted(tls.certificate());
    ProxyProcess proxy(tunnellingTo(tls, "tunnel"));
    ASSERT_TRUE(proxy.isRunning()) << proxy.errors().toStdString();
    SystemProxyScope scope(QStringLiteral("http://127.0.0.1:%1").arg(proxy.port()));

    constexpr qint64 kBig = 20 * 1024 * 1024;
    struct Case {
        QString path;
        qint64 bound;
        bool cut;
        QString outcome;
        qint64 bodyBytes;
    };
    const QList<Case> cases = {
        {QStringLiteral("/bytes/%1").arg(kBig), kMaxReplyBodyBytes, false,
         QStringLiteral("TooLarge: Reply body larger than 8 MiB"), 0},
        {QStringLiteral("/stream/%1").arg(kBig), kMaxReplyBodyBytes, false,
         QStringLiteral("TooLarge: Reply body larger than 8 MiB"), 0},
        {QStringLiteral("/bytes/1000"), 100, false, QStringLiteral("TooLarge: Reply body larger than 0 MiB"), 0},
        {QStringLiteral("/bytes/200000"), 64 * 1024, true, QStringLiteral("HTTP 200 over h2"), 64 * 1024},
        {QStringLiteral("/stream/200000"), 64 * 1024, true, QStringLiteral("HTTP 200 over h2"), 64 * 1024},
        {QStringLiteral("/stream/200000"), 0, true, QStringLiteral("HTTP 200 over h2"), 0},
        {QStringLiteral("/stream/200000"), kMaxReplyBodyBytes, true, QStringLiteral("HTTP 200 over h2"), 200000},
        {QStringLiteral("/bytes/200000"), kMaxReplyBodyBytes, false, QStringLiteral("HTTP 200 over h2"), 200000},
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " bound " + std::to_string(c.bound) + (c.cut ? ", cut" : ""));
        // Each case asks its own address, so the server's account is its own.
        const QString path = c.path + QStringLiteral("?case=%1").arg(++number);
        HttpRequest request = get(QStringLiteral("https://dl.velk.test") + path, 20s);
        request.maxBodyBytes = c.bound;
        request.cutLongBody = c.cut;
        EventLoopChecker loop;
        const Sent out = await(send(request));
        expectBriefStalls(loop, qPrintable(c.path));
        EXPECT_EQ(outcomeWithProtocol(out).toStdString(), c.outcome.toStdString());
        if (out.reply) {
            EXPECT_EQ(out.reply->body, QByteArray(c.bodyBytes, 'x'));
            EXPECT_EQ(out.reply->bodyCut, c.bodyBytes < 200000);
        }
        // The server's own account: the answer went out as HTTP/2.
        ASSERT_TRUE(spinUntil([&] { return !proxy.originAnswer(path).isEmpty(); }, 10s))
            << describe(proxy.requests()) << proxy.errors().toStdString();
        const QString answer = proxy.originAnswer(path);
        EXPECT_TRUE(answer.startsWith(u"h2 ")) << answer.toStdString();
        std::printf("[ figure ] %s with a bound of %lld bytes: the server %s\n", qPrintable(path), c.bound,
                    qPrintable(answer));
    }
}
