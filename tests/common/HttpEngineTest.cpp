// The HTTP engine's guarantees against servers and proxies that misbehave:
// an ended request never reaches a server afterwards, the bounds on a reply
// hold however busy this thread is, a flood of headers never holds the
// window, and a tunnel that a proxy drops at any stage is told at once,
// naming host and proxy. Every proxy and origin is a loopback process of
// its own (tests/fixtures/proxy/recording-proxy.js), so it answers while this
// thread is held.
#include "common/Http.h"

#include "support/EventLoopChecker.h"
#include "support/LoopbackProxy.h"
#include "support/ProxyProcess.h"
#include "support/TestSupport.h"
#include "support/TlsFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

const QStringList kOutsideHosts = {QStringLiteral("api.velk.test"), QStringLiteral("app.velk.test"),
                                   QStringLiteral("dl.velk.test")};

HttpRequest get(const QString &url, std::chrono::milliseconds timeout)
{
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    return r;
}

HttpRequest keyedPost(const QString &url, std::chrono::milliseconds timeout)
{
    HttpRequest r = get(url, timeout);
    r.method = "POST";
    r.headers.append({QByteArray("Authorization"), QByteArray("Bearer sk-test-not-a-real-key")});
    setJsonBody(r, QJsonObject{{QStringLiteral("mode"), QStringLiteral("FULL")}});
    return r;
}

// How a request ended, as one line: "HTTP 200", "cancelled" or the error's
// kind and text.
QString outcomeText(const test::Outcome<HttpReply> &settled)
{
    if (settled.value)
        return QStringLiteral("HTTP %1").arg(settled.value->status);
    if (settled.threw<CancelledError>())
        return QStringLiteral("cancelled");
    try {
        std::rethrow_exception(settled.error);
    } catch (const HttpError &e) {
        switch (e.kind()) {
        case HttpError::Kind::InvalidUrl: return QStringLiteral("InvalidUrl: ") + settled.what;
        case HttpError::Kind::Transport: return QStringLiteral("Transport: ") + settled.what;
        case HttpError::Kind::TimedOut: return QStringLiteral("TimedOut: ") + settled.what;
        case HttpError::Kind::TooLarge: return QStringLiteral("TooLarge: ") + settled.what;
        case HttpError::Kind::Tls: return QStringLiteral("Tls: ") + settled.what;
        }
    } catch (...) {
    }
    return QStringLiteral("other error: ") + settled.what;
}

std::string describe(const ProxyProcess &proxy)
{
    QString text = QStringLiteral("the proxy recorded:");
    for (const ProxyProcess::Request &request : proxy.requests()) {
        text += QStringLiteral("\n  %1 %2 %3")
                    .arg(request.method, request.target, request.head.section(QStringLiteral("\r\n"), 0, 0));
    }
    return text.toStdString();
}

// The peak resident memory of this process so far (VmHWM), in kB.
qint64 peakRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression hwm(QStringLiteral("^VmHWM:\\s*(\\d+) kB$"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = hwm.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// The body bytes the TLS server has sent for `path` so far, as its last
// progress record or its answer says.
qint64 sentSoFar(const ProxyProcess &proxy, const QString &path)
{
    static const QRegularExpression sentBytes(QStringLiteral("^\\S+ sent (\\d+)"));
    qint64 sent = 0;
    for (const ProxyProcess::Request &request : proxy.requests()) {
        if ((request.method == u"SENDING" || request.method == u"ORIGIN") && request.target == path) {
            const QRegularExpressionMatch match = sentBytes.match(request.head);
            if (match.hasMatch())
                sent = std::max(sent, match.captured(1).toLongLong());
        }
    }
    return sent;
}

// One request's end: how, when (ms since the journal began), and whether
// the origin had received any request by then.
struct Ending {
    QString name;
    QString outcome;
    qint64 atMs = 0;
    QStringList originHadReceived;
};

struct Journal {
    explicit Journal(const ProxyProcess &watched) : proxy(watched) { clock.start(); }
    const ProxyProcess &proxy;
    QElapsedTimer clock;
    QList<Ending> endings;

    const Ending *find(const QString &name) const
    {
        for (const Ending &ending : endings) {
            if (ending.name == name)
                return &ending;
        }
        return nullptr;
    }
};

// Sends the request and notes its end in the journal, in the order of ends.
QCoro::Task<void> sendAndNote(HttpRequest request, CancelToken token, QString name, std::shared_ptr<Journal> journal)
{
    const test::Outcome<HttpReply> settled = co_await settle(httpSend(std::move(request), token));
    Ending ending;
    ending.name = name;
    ending.outcome = outcomeText(settled);
    ending.atMs = journal->clock.elapsed();
    ending.originHadReceived = journal->proxy.receivedByTheOrigin();
    journal->endings.append(ending);
}

std::string describe(const Journal &journal)
{
    QString text = QStringLiteral("ends, in order:");
    for (const Ending &ending : journal.endings) {
        text += QStringLiteral("\n  %1 at %2 ms: %3 (the origin had received: %4)")
                    .arg(ending.name)
                    .arg(ending.atMs)
                    .arg(ending.outcome, ending.originHadReceived.join(QStringLiteral(", ")));
    }
    return text.toStdString();
}

} // namespace

// Through a proxy that answers CONNECT only after 1.5 s, three requests to
// one host wait for the tunnel: a POST carrying a key that is cancelled, a
// POST that runs into its 300 ms limit, and a GET. The two POSTs end at once,
// long before the tunnel opens; once it opens, the server receives neither of
// them (a check that reported a time-out must not create a billed session
// afterwards), while the GET is sent and answered, and so is one more request
// to the host made after it.
TEST(HttpEngine, AnEndedRequestNeverReachesTheServerWhileItsSiblingIsAnswered)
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

        auto journal = std::make_shared<Journal>(proxy);
        CancelSource source;
        const CancelToken never;
        std::vector<QCoro::Task<void>> tasks;
        tasks.push_back(sendAndNote(keyedPost(QStringLiteral("https://api.velk.test/v1/cancelled"), 30s),
                                    source.token(), QStringLiteral("cancelled POST"), journal));
        tasks.push_back(sendAndNote(keyedPost(QStringLiteral("https://api.velk.test/v1/timed-out"), 300ms), never,
                                    QStringLiteral("timed-out POST"), journal));
        tasks.push_back(sendAndNote(get(QStringLiteral("https://api.velk.test/v1/sibling"), 8s), never,
                                    QStringLiteral("sibling GET"), journal));
        // Cancel once the proxy has the tunnel's request, however slow the
        // machine: all three wait for the tunnel then.
        ASSERT_TRUE(spinUntil([&] { return !proxy.requests().isEmpty(); }, 10s)) << describe(proxy);
        source.cancel();
        const qint64 cancelledAt = journal->clock.elapsed();
        ASSERT_TRUE(spinUntil([&] { return journal->endings.size() == 3; }, 30s)) << describe(*journal);

        // Then one more request to the host: once it is answered, anything
        // sent before it on the tunnel has reached the server.
        const test::Outcome<HttpReply> after = outcomeOf(
            httpSend(get(QStringLiteral("https://api.velk.test/v1/after"), 8s)));
        EXPECT_EQ(outcomeText(after).toStdString(), "HTTP 200");
        ASSERT_TRUE(spinUntil([&] { return !proxy.originAnswer(QStringLiteral("/v1/after")).isEmpty(); }, 10s))
            << describe(proxy);

        const Ending *cancelled = journal->find(QStringLiteral("cancelled POST"));
        const Ending *timedOut = journal->find(QStringLiteral("timed-out POST"));
        const Ending *sibling = journal->find(QStringLiteral("sibling GET"));
        ASSERT_TRUE(cancelled && timedOut && sibling) << describe(*journal);
        EXPECT_EQ(cancelled->outcome.toStdString(), "cancelled");
        EXPECT_EQ(timedOut->outcome.toStdString(), "TimedOut: The request timed out.");
        EXPECT_EQ(sibling->outcome.toStdString(), "HTTP 200") << describe(proxy);
        // Both POSTs ended before the tunnel opened: the server had received
        // nothing yet.
        EXPECT_TRUE(cancelled->originHadReceived.isEmpty()) << describe(*journal);
        EXPECT_TRUE(timedOut->originHadReceived.isEmpty()) << describe(*journal);
        EXPECT_GE(timedOut->atMs, 300) << describe(*journal);
        std::printf("[ figure ] %s proxy: cancelled at %lld ms, %s\n", scheme, cancelledAt, describe(*journal).c_str());

        // What the server received: the GET and the request after it, never
        // one of the ended POSTs.
        QStringList paths;
        for (const QString &line : proxy.receivedByTheOrigin()) {
            paths << line.section(u' ', 0, 1);
            EXPECT_FALSE(line.contains(u"Authorization")) << line.toStdString();
        }
        EXPECT_EQ(paths.join(QStringLiteral(", ")).toStdString(), "/v1/sibling: GET, /v1/after: GET")
            << describe(proxy);
    }
}

// An origin that answers, through a working tunnel, with 100,000 headers of
// 10 bytes each (HTTP/2, and HTTP/1.1 from an origin that speaks only that):
// the request ends within 1 s with an error, long before its 8 s limit, and
// this thread is never held over 50 ms meanwhile (a window stays free to
// answer its user and the clipboard). The error names the headers: on
// HTTP/2 the engine's own bound on a header block ends it, on HTTP/1.1 the
// bound on lines.
TEST(HttpEngine, AFloodOfResponseHeadersEndsTheRequestAtOnceAndLeavesTheThreadFree)
{
    TlsFixture tls(kOutsideHosts);
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    TrustedInTest trusted(tls.certificate());
    struct Case {
        const char *name;
        bool http1Only;
        const char *outcome;
    };
    const Case cases[] = {
        {"HTTP/2 origin", false, "TooLarge: Reply headers larger than 128 KB"},
        {"HTTP/1.1-only origin", true, "TooLarge: Reply with more than 1000 header lines"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyProcess::Options options = tunnellingTo(tls, "tunnel");
        options.originHeaderFlood = 100000;
        options.originHttp1Only = c.http1Only;
        ProxyProcess proxy(options);
        ASSERT_TRUE(proxy.isRunning()) << proxy.errors().toStdString();
        SystemProxyScope scope(QStringLiteral("http://127.0.0.1:%1").arg(proxy.port()));

        EventLoopChecker loop;
        QElapsedTimer clock;
        clock.start();
        const test::Outcome<HttpReply> out = outcomeOf(
            httpSend(get(QStringLiteral("https://api.velk.test/v1/models"), 8s)));
        const qint64 took = clock.elapsed();
        const std::chrono::milliseconds stall = loop.longestStall();
        std::printf("[ figure ] %s, 100,000 headers: %s after %lld ms; longest hold of this thread: %s\n", c.name,
                    qPrintable(outcomeText(out)), took, loop.describeLongestStall().c_str());

        EXPECT_EQ(outcomeText(out).toStdString(), c.outcome);
        EXPECT_LT(took, 1000);
        EXPECT_LT(stall.count(), 50) << loop.describeLongestStall();
        // The request reached the origin, which answered it with the flood.
        EXPECT_EQ(proxy.receivedByTheOrigin().size(), 1) << describe(proxy);
    }
}

// A 300 MiB body against the 8 MiB bound, through a working tunnel, over
// HTTP/2 and over HTTP/1.1, with this thread held (a busy window) from the
// moment the request is out: the request ends TooLarge, and the server got
// to send only a bounded part of the body (what the flow control and the
// buffers on the way let through), never the whole of it. The thread is held
// at least 3 s, and on until the server has sent more than any bound allows,
// its answer has ended, or 10 s have passed: a slow machine gets as far as a
// quick one. The peak memory of this process is printed for the record.
TEST(HttpEngine, TheBodyBoundHoldsWhileTheThreadIsHeld)
{
    TlsFixture tls(kOutsideHosts);
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    TrustedInTest trusted(tls.certificate());
    constexpr qint64 kBody = 300LL * 1024 * 1024;
    // Far below the body, far above the bound plus what a connection's
    // windows and the loopback buffers hold.
    constexpr qint64 kSentAtMost = 64LL * 1024 * 1024;
    struct Case {
        const char *name;
        bool http1Only;
    };
    const Case cases[] = {{"HTTP/2 origin", false}, {"HTTP/1.1-only origin", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyProcess::Options options = tunnellingTo(tls, "tunnel");
        options.originHttp1Only = c.http1Only;
        ProxyProcess proxy(options);
        ASSERT_TRUE(proxy.isRunning()) << proxy.errors().toStdString();
        SystemProxyScope scope(QStringLiteral("http://127.0.0.1:%1").arg(proxy.port()));

        const QString path = QStringLiteral("/bytes/%1").arg(kBody);
        QCoro::Task<test::Outcome<HttpReply>> sending = settle(
            httpSend(get(QStringLiteral("https://dl.velk.test") + path, 60s)));
        ASSERT_TRUE(spinUntil([&] { return !proxy.receivedByTheOrigin().isEmpty(); }, 10s)) << describe(proxy);
        // The window is busy while the body comes.
        QElapsedTimer held;
        held.start();
        QThread::msleep(3000);
        while (held.elapsed() < 10000 && sentSoFar(proxy, path) < kSentAtMost && proxy.originAnswer(path).isEmpty())
            QThread::msleep(20);
        const qint64 heldMs = held.elapsed();
        const test::Outcome<HttpReply> out = QCoro::waitFor(std::move(sending));
        EXPECT_EQ(outcomeText(out).toStdString(), "TooLarge: Reply body larger than 8 MiB");

        ASSERT_TRUE(spinUntil([&] { return !proxy.originAnswer(path).isEmpty(); }, 30s)) << describe(proxy);
        const QString answer = proxy.originAnswer(path);
        static const QRegularExpression sentBytes(QStringLiteral("^\\S+ sent (\\d+) "));
        const QRegularExpressionMatch match = sentBytes.match(answer);
        ASSERT_TRUE(match.hasMatch()) << answer.toStdString();
        const qint64 sent = match.captured(1).toLongLong();
        std::printf("[ figure ] %s, %lld-byte body, bound 8 MiB, thread held %lld ms: the server %s (%.1f MiB); "
                    "peak memory of this process (VmHWM) %lld kB\n",
                    c.name, kBody, heldMs, qPrintable(answer), double(sent) / (1024 * 1024), peakRssKb());
        EXPECT_LT(sent, kSentAtMost) << answer.toStdString();
    }
}

// A proxy that tunnels to a host speaking HTTP/2, then closes the tunnel as
// soon as the TLS handshake is done, before any answer comes back: every
// request (several at once, to two hosts) ends within 1 s saying the proxy
// closed the connection, naming host and proxy, never at its own 8 s limit
// ("The request timed out."). As a SOCKS and as an HTTP proxy; and before a
// host speaking HTTP/1.1 only.
TEST(HttpEngine, ATunnelDroppedRightAfterTheTlsHandshakeEndsEveryRequestAtOnceNamingHostAndProxy)
{
    TlsFixture tls(kOutsideHosts);
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    TrustedInTest trusted(tls.certificate());
    struct Case {
        const char *answer;
        const char *scheme;
        const char *kind;
        bool http1Only;
    };
    const Case cases[] = {
        {"socks5-tunnel", "socks5h", "SOCKS", false},
        {"tunnel", "http", "HTTP", false},
        {"socks5-tunnel", "socks5h", "SOCKS", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " proxy, " + (c.http1Only ? "HTTP/1.1-only origin" : "HTTP/2 origin"));
        ProxyProcess::Options options = tunnellingTo(tls, c.answer);
        options.dropAfterHandshake = true;
        options.originHttp1Only = c.http1Only;
        ProxyProcess proxy(options);
        ASSERT_TRUE(proxy.isRunning()) << proxy.errors().toStdString();
        const QString address = QStringLiteral("127.0.0.1:%1").arg(proxy.port());
        SystemProxyScope scope(QString::fromLatin1(c.scheme) + QStringLiteral("://") + address);

        auto journal = std::make_shared<Journal>(proxy);
        const CancelToken never;
        const QStringList hosts = {QStringLiteral("api.velk.test"), QStringLiteral("api.velk.test"),
                                   QStringLiteral("app.velk.test")};
        std::vector<QCoro::Task<void>> tasks;
        for (const QString &host : hosts) {
            tasks.push_back(
                sendAndNote(get(QStringLiteral("https://%1/v1/models").arg(host), 8s), never, host, journal));
        }
        ASSERT_TRUE(spinUntil([&] { return journal->endings.size() == hosts.size(); }, 30s)) << describe(*journal);
        std::printf("[ figure ] %s proxy dropping the tunnel after the handshake (%s): %s\n", c.kind,
                    c.http1Only ? "HTTP/1.1-only origin" : "HTTP/2 origin", describe(*journal).c_str());

        QMap<QString, int> outcomes;
        QMap<QString, int> expected;
        for (const Ending &ending : journal->endings) {
            ++outcomes[ending.outcome];
            EXPECT_LT(ending.atMs, 1000) << ending.name.toStdString() << ": " << ending.outcome.toStdString();
        }
        for (const QString &host : hosts) {
            ++expected[QStringLiteral("Transport: The proxy closed the connection (%1:443 through the %2 proxy %3)")
                           .arg(host, QString::fromLatin1(c.kind), address)];
        }
        EXPECT_EQ(outcomes, expected) << describe(*journal);
        bool dropped = false;
        for (const ProxyProcess::Request &request : proxy.requests())
            dropped = dropped || request.head == u"dropped after the handshake";
        EXPECT_TRUE(dropped) << describe(proxy);
    }
}
