// The real app started behind a corporate proxy named in its environment, as
// many company shells have it, against the stand-in stack: the rooms on this
// machine never go through the proxy, while the cloud checks do, and every
// child the app starts still gets the proxy settings. The proxy is a process
// of its own (tests/fixtures/proxy/recording-proxy.js) that refuses every
// request with 403 "Access Denied" and records what it received, or refuses
// otherwise, or works with the quirks real proxies have.
#include "StandInSession.h"

#include "support/TlsFixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

using namespace velk::test;

namespace {

// Inside the session's own network namespace, so any port is free.
constexpr int kProxyPort = 3128;
const QString kProxyUrl = QStringLiteral("http://127.0.0.1:%1").arg(kProxyPort);

struct ProxyCase {
    const char *name;
    QMap<QString, QString> variables;
};

void PrintTo(const ProxyCase &c, std::ostream *out)
{
    *out << c.name;
}

std::string str(const QString &text)
{
    return text.toStdString();
}

QJsonObject readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The host a proxy request names: CONNECT's host:port, or an absolute
// address's host.
QString targetHost(const ProxyRequest &request)
{
    static const QRegularExpression absolute(QStringLiteral("^[a-z]+://(\\[[^\\]]*\\]|[^/:]*)"));
    static const QRegularExpression authority(QStringLiteral("^(\\[[^\\]]*\\]|[^:]*)"));
    const auto match = (request.method == u"CONNECT" ? authority : absolute).match(request.target);
    return match.hasMatch() ? match.captured(1).toLower() : request.target;
}

bool isLoopback(const QString &host)
{
    return host == u"localhost" || host.startsWith(u"127.") || host == u"[::1]" || host == u"::1";
}

class ProxyEndToEndTest : public ::testing::TestWithParam<ProxyCase> {
protected:
    void TearDown() override
    {
        if (session && HasFailure()) {
            session->keep();
            records.setAutoRemove(false);
            ADD_FAILURE() << "session kept in " << str(session->folder()) << ", records in " << str(records.path())
                          << "\n"
                          << str(session->scriptOutput());
        }
    }

    QTemporaryDir records;
    std::unique_ptr<StandInSession> session;
};

TEST_P(ProxyEndToEndTest, RoomsJoinDirectlyTheCloudGoesThroughTheProxyAndChildrenKeepTheSettings)
{
    ASSERT_TRUE(records.isValid());
    const QString agentRecord = records.filePath(QStringLiteral("agent.json"));
    const QString gatewayRecord = records.filePath(QStringLiteral("gateway.json"));
    const QString launchPlan = records.filePath(QStringLiteral("launch.json"));
    {
        QFile plan(launchPlan);
        ASSERT_TRUE(plan.open(QIODevice::WriteOnly));
        plan.write(QJsonDocument(QJsonObject{{QStringLiteral("record"), gatewayRecord}}).toJson());
    }

    StandInSession::Options options;
    options.arguments << QStringLiteral("--recording-proxy") << QString::number(kProxyPort);
    options.environment = GetParam().variables;
    options.environment.insert(QStringLiteral("VELK_STANDIN_AGENT_RECORD"), agentRecord);
    options.environment.insert(QStringLiteral("VELK_STANDIN_LAUNCH"), launchPlan);
    session = StandInSession::run(options);
    const StandInSession &run = *session;

    ASSERT_TRUE(run.scriptSucceeded()) << str(run.scriptOutput());
    EXPECT_EQ(run.appExit(), QStringLiteral("0")) << str(run.appLog().right(4000));
    const auto rows = run.rows();
    ASSERT_EQ(rows.size(), 27) << str(run.report());
    EXPECT_TRUE(run.leftovers().isEmpty()) << str(run.leftovers().join(u'\n'));
    EXPECT_TRUE(run.listenersAfter().isEmpty()) << str(run.listenersAfter().join(u'\n'));

    // Every check on this machine passes: the rooms joined directly.
    for (const QString &id : kLocalChecks)
        EXPECT_EQ(rows.value(id).status, u"pass") << str(id) << ": " << str(rows.value(id).detail);

    // The proxy saw no address of this machine and no room token, but it
    // was there: the cloud checks went to it, the Realtime WebSocket as
    // much as the HTTP checks.
    ASSERT_TRUE(run.proxyListened()) << str(run.scriptOutput());
    static const QRegularExpression token(QStringLiteral("eyJ[A-Za-z0-9_-]{6,}\\.eyJ[A-Za-z0-9_-]{6,}"));
    QStringList connectTargets;
    for (const ProxyRequest &request : run.proxyRequests()) {
        EXPECT_FALSE(isLoopback(targetHost(request))) << str(request.method) << " " << str(request.target);
        EXPECT_FALSE(token.match(request.head).hasMatch()) << str(request.head);
        EXPECT_FALSE(request.head.contains(u"join_request")) << str(request.head);
        if (request.method == u"CONNECT")
            connectTargets << request.target;
    }
    EXPECT_TRUE(connectTargets.contains(u"api.openai.com:443")) << str(connectTargets.join(u' '));
    EXPECT_TRUE(connectTargets.contains(u"openrouter.ai:443")) << str(connectTargets.join(u' '));
    for (const QString &id :
         {QStringLiteral("openai.http"), QStringLiteral("openrouter.http"), QStringLiteral("voice.ws")}) {
        EXPECT_EQ(rows.value(id).status, u"fail") << str(id);
        EXPECT_FALSE(rows.value(id).detail.contains(u"not found")) << str(id) << ": " << str(rows.value(id).detail);
    }

    // The gateway and the voice agent were started with the proxy settings.
    const QJsonObject agentEnvironment = readJson(agentRecord).value(QLatin1StringView("env")).toObject();
    const QJsonObject gatewayEnvironment = readJson(gatewayRecord).value(QLatin1StringView("environment")).toObject();
    ASSERT_FALSE(agentEnvironment.isEmpty()) << "no record at " << str(agentRecord);
    ASSERT_FALSE(gatewayEnvironment.isEmpty()) << "no record at " << str(gatewayRecord);
    for (auto it = GetParam().variables.begin(); it != GetParam().variables.end(); ++it) {
        EXPECT_EQ(agentEnvironment.value(it.key()).toString(), it.value()) << "agent: " << str(it.key());
        EXPECT_EQ(gatewayEnvironment.value(it.key()).toString(), it.value()) << "gateway: " << str(it.key());
    }
}

INSTANTIATE_TEST_SUITE_P(CorporateShells, ProxyEndToEndTest,
                         ::testing::Values(ProxyCase{"ProxyForBothSchemes",
                                                     {{QStringLiteral("http_proxy"), kProxyUrl},
                                                      {QStringLiteral("https_proxy"), kProxyUrl}}},
                                           ProxyCase{"LoopbackExempted",
                                                     {{QStringLiteral("http_proxy"), kProxyUrl},
                                                      {QStringLiteral("https_proxy"), kProxyUrl},
                                                      {QStringLiteral("no_proxy"),
                                                       QStringLiteral("localhost,127.0.0.1")}}}),
                         [](const ::testing::TestParamInfo<ProxyCase> &info) { return std::string(info.param.name); });

// The real app behind a corporate proxy that refuses everything: one that
// wants a login (407), a SOCKS proxy that reaches no host, or a proxy that
// closes every connection at once. Every cloud check goes to it and ends
// with its refusal in the row, the app lives through the whole run and
// quits, and the proxy's password is nowhere the app writes.
struct RefusingCase {
    const char *name;
    const char *answer;
    QMap<QString, QString> variables;
    // What every cloud row's detail holds.
    QString refusal;
    // The proxy closes each connection before it reads a request: it
    // records no targets, and every cloud row ends within a moment (the
    // probes' deadline is 8 s, the release check's 15 s; 3 s leaves a
    // loaded machine room while a loopback close takes milliseconds).
    bool closes = false;
};

void PrintTo(const RefusingCase &c, std::ostream *out)
{
    *out << c.name;
}

// A whole session per case; its folder is kept, and named, when the case failed.
template<typename Case>
class SessionPerCaseTest : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override
    {
        if (session && this->HasFailure()) {
            session->keep();
            ADD_FAILURE() << "session kept in " << str(session->folder()) << "\n" << str(session->scriptOutput());
        }
    }

    std::unique_ptr<StandInSession> session;
};

class RefusingProxyEndToEndTest : public SessionPerCaseTest<RefusingCase> {};

const QString kPassword = QStringLiteral("pr0xy-S3cret");

QMap<QString, QString> both(const QString &proxyUrl)
{
    return {{QStringLiteral("http_proxy"), proxyUrl}, {QStringLiteral("https_proxy"), proxyUrl}};
}

const QStringList kCloudChecks = {QStringLiteral("update.host"),     QStringLiteral("openai.http"),
                                  QStringLiteral("openrouter.http"), QStringLiteral("voice.ws"),
                                  QStringLiteral("liveavatar.http"), QStringLiteral("liveavatar.start")};

TEST_P(RefusingProxyEndToEndTest, EveryCloudCheckEndsWithTheProxysRefusalAndTheAppLives)
{
    StandInSession::Options options;
    options.arguments << QStringLiteral("--recording-proxy") << QString::number(kProxyPort)
                      << QStringLiteral("--proxy-answer") << QString::fromLatin1(GetParam().answer);
    options.environment = GetParam().variables;
    session = StandInSession::run(options);
    const StandInSession &run = *session;

    ASSERT_TRUE(run.scriptSucceeded()) << str(run.scriptOutput());
    EXPECT_EQ(run.appExit(), QStringLiteral("0")) << str(run.appLog().right(4000));
    const auto rows = run.rows();
    ASSERT_EQ(rows.size(), 27) << str(run.report());
    for (const QString &id : kLocalChecks)
        EXPECT_EQ(rows.value(id).status, u"pass") << str(id) << ": " << str(rows.value(id).detail);
    for (const QString &id : kCloudChecks) {
        EXPECT_EQ(rows.value(id).status, u"fail") << str(id);
        // The Realtime WebSocket tells a closing proxy in its socket's words.
        const QString refusal = GetParam().closes && id == u"voice.ws" ? QStringLiteral("closed") : GetParam().refusal;
        EXPECT_TRUE(rows.value(id).detail.contains(refusal)) << str(id) << ": " << str(rows.value(id).detail);
    }
    ASSERT_TRUE(run.proxyListened()) << str(run.scriptOutput());
    if (GetParam().closes) {
        for (const QString &id : kCloudChecks) {
            ASSERT_TRUE(rows.value(id).latencyMs) << str(id);
            EXPECT_LT(*rows.value(id).latencyMs, 3000) << str(id) << ": " << str(rows.value(id).detail);
        }
        EXPECT_FALSE(run.proxyRequests().isEmpty());
        return;
    }
    // The HTTP checks and the Realtime WebSocket of one host both went to it.
    int toOpenAI = 0;
    for (const ProxyRequest &request : run.proxyRequests())
        toOpenAI += request.target.startsWith(u"api.openai.com:443") ? 1 : 0;
    EXPECT_GE(toOpenAI, 2);

    EXPECT_FALSE(run.report().contains(kPassword));
    EXPECT_FALSE(run.appLog().contains(kPassword));
    const QMap<QString, QString> files = run.homeFiles();
    for (auto it = files.begin(); it != files.end(); ++it)
        EXPECT_FALSE(it.value().contains(kPassword)) << str(it.key());
}

const QString kLoginUrl = QStringLiteral("http://corp.user:%1@127.0.0.1:%2").arg(kPassword).arg(kProxyPort);
const QString kSocksRefusal = QStringLiteral("not found by the SOCKS proxy 127.0.0.1:%1").arg(kProxyPort);

INSTANTIATE_TEST_SUITE_P(
    CorporateProxies, RefusingProxyEndToEndTest,
    ::testing::Values(
        RefusingCase{"LoginClosingWithoutALogin", "407-close", both(kProxyUrl), QStringLiteral("407")},
        RefusingCase{"LoginKeepAliveWithoutALogin", "407-keep", both(kProxyUrl), QStringLiteral("407")},
        RefusingCase{"LoginClosingWithALogin", "407-close", both(kLoginUrl), QStringLiteral("407")},
        RefusingCase{"LoginKeepAliveWithALogin", "407-keep", both(kLoginUrl), QStringLiteral("407")},
        RefusingCase{"SocksInHttpsProxy",
                     "socks5",
                     {{QStringLiteral("https_proxy"),
                       QStringLiteral("socks5h://corp.user:%1@127.0.0.1:%2").arg(kPassword).arg(kProxyPort)}},
                     kSocksRefusal},
        RefusingCase{"SocksInAllProxyAlone",
                     "socks5",
                     {{QStringLiteral("all_proxy"), QStringLiteral("socks://127.0.0.1:%1").arg(kProxyPort)}},
                     kSocksRefusal},
        RefusingCase{"HttpProxyClosingAtOnce", "close", both(kProxyUrl),
                     QStringLiteral("The proxy closed the connection"), true},
        RefusingCase{"SocksProxyClosingAtOnce", "close",
                     both(QStringLiteral("socks5h://corp.user:%1@127.0.0.1:%2").arg(kPassword).arg(kProxyPort)),
                     QStringLiteral("The proxy closed the connection"), true},
        RefusingCase{"HttpProxyClosingOnceItHasReadTheConnectLine", "hang-up", both(kProxyUrl),
                     QStringLiteral("The proxy closed the connection"), true}),
    [](const ::testing::TestParamInfo<RefusingCase> &info) { return std::string(info.param.name); });

// The cloud hosts the recording proxy's own TLS server stands for.
const QStringList kCloudHosts = {QStringLiteral("velk.ai"),
                                 QStringLiteral("www.velk.ai"),
                                 QStringLiteral("api.openai.com"),
                                 QStringLiteral("openrouter.ai"),
                                 QStringLiteral("api.liveavatar.com"),
                                 QStringLiteral("app.liveavatar.com")};

// The proxy's arguments that make it tunnel to its own TLS server, which
// presents the fixture's certificate.
QStringList originArguments(const TlsFixture &tls)
{
    return {QStringLiteral("--origin-cert"), tls.certificatePath(), QStringLiteral("--origin-key"), tls.keyPath()};
}

// A session behind the recording proxy answering `answer`, started with
// `proxyArguments`, where the app trusts the fixture's certificate.
StandInSession::Options behindTheRecordingProxy(const char *answer, const TlsFixture &tls,
                                                const QStringList &proxyArguments)
{
    StandInSession::Options options;
    options.arguments << QStringLiteral("--recording-proxy") << QString::number(kProxyPort)
                      << QStringLiteral("--proxy-answer") << QString::fromLatin1(answer)
                      << QStringLiteral("--trust-certificate") << tls.certificatePath();
    for (const QString &argument : proxyArguments)
        options.arguments << QStringLiteral("--proxy-arg") << argument;
    return options;
}

// The real app behind a working proxy with the quirks real ones have: one
// that closes a connection which has sent nothing within 1 s and answers
// each CONNECT only after 1.5 s (as an HTTP or a SOCKS proxy), and one that
// allows a client 5 connections at a time. The proxy tunnels every request
// to a TLS server of its own that stands for every outside host; the app
// trusts its certificate as if it were installed on the machine. Every cloud
// check gets the server's answer: those that take any HTTP 200 pass, none
// says the proxy closed the connection or that it timed out, and the proxy
// closed no connection of the app's.
struct WorkingCase {
    const char *name;
    const char *answer;
    QMap<QString, QString> variables;
    QStringList quirks;
};

void PrintTo(const WorkingCase &c, std::ostream *out)
{
    *out << c.name;
}

class WorkingProxyEndToEndTest : public SessionPerCaseTest<WorkingCase> {};

TEST_P(WorkingProxyEndToEndTest, EveryCloudCheckGetsItsAnswerThroughTheProxy)
{
    const TlsFixture tls(kCloudHosts);
    ASSERT_TRUE(tls.isReady()) << str(tls.error());
    StandInSession::Options options = behindTheRecordingProxy(GetParam().answer, tls,
                                                              originArguments(tls) + GetParam().quirks);
    options.environment = GetParam().variables;
    session = StandInSession::run(options);
    const StandInSession &run = *session;

    ASSERT_TRUE(run.scriptSucceeded()) << str(run.scriptOutput());
    EXPECT_EQ(run.appExit(), QStringLiteral("0")) << str(run.appLog().right(4000));
    const auto rows = run.rows();
    ASSERT_EQ(rows.size(), 27) << str(run.report());
    for (const QString &id : kLocalChecks)
        EXPECT_EQ(rows.value(id).status, u"pass") << str(id) << ": " << str(rows.value(id).detail);
    for (const QString &id :
         {QStringLiteral("openai.http"), QStringLiteral("openrouter.http"), QStringLiteral("liveavatar.http")})
        EXPECT_EQ(rows.value(id).status, u"pass") << str(id) << ": " << str(rows.value(id).detail);
    for (const QString &id : kCloudChecks) {
        const QString detail = rows.value(id).detail;
        EXPECT_FALSE(detail.contains(u"closed the connection")) << str(id) << ": " << str(detail);
        EXPECT_FALSE(detail.contains(u"timed out", Qt::CaseInsensitive)) << str(id) << ": " << str(detail);
    }
    ASSERT_TRUE(run.proxyListened()) << str(run.scriptOutput());
    for (const ProxyRequest &request : run.proxyRequests())
        EXPECT_TRUE(request.head != u"idle" && request.head != u"over the cap") << str(request.head);
}

// The idle limit runs out before any CONNECT is answered, so a connection
// that never speaks is closed while the requests still wait for their
// tunnels. The realtime WebSocket's first bytes go out from the window's
// thread, which between the connect and those bytes also lays out and paints
// the rows that just changed: 10 to 100 ms here, and past 200 ms in a
// sanitizer build on a loaded machine. The limit leaves room for that.
const QStringList kSlowIdleLimited = {QStringLiteral("--idle-limit"), QStringLiteral("1000"),
                                      QStringLiteral("--connect-delay"), QStringLiteral("1500")};

INSTANTIATE_TEST_SUITE_P(
    QuirkyProxies, WorkingProxyEndToEndTest,
    ::testing::Values(WorkingCase{"HttpProxyWithAnIdleLimitAndASlowConnect", "tunnel", both(kProxyUrl),
                                  kSlowIdleLimited},
                      WorkingCase{"SocksProxyWithAnIdleLimitAndASlowConnect", "socks5-tunnel",
                                  both(QStringLiteral("socks5h://127.0.0.1:%1").arg(kProxyPort)), kSlowIdleLimited},
                      WorkingCase{"HttpProxyAllowingFiveConnections",
                                  "tunnel",
                                  both(kProxyUrl),
                                  {QStringLiteral("--max-connections"), QStringLiteral("5")}}),
    [](const ::testing::TestParamInfo<WorkingCase> &info) { return std::string(info.param.name); });

// The real app behind a proxy that fails a tunnel in a way a person cannot
// tell from the window alone: one that tunnels to a host speaking HTTP/2 and
// drops the tunnel right after the TLS handshake (as an HTTP or a SOCKS
// proxy), and one that refuses every CONNECT with 502 Bad Gateway. Every
// HTTP cloud check ends within a moment, its row naming what happened: the
// proxy closed the connection, with the host and the proxy; the refusal,
// with its status.
struct FailingTunnelCase {
    const char *name;
    const char *answer;
    QMap<QString, QString> variables;
    QStringList proxyArguments;
    // A regular expression every HTTP cloud row's detail matches.
    QString detail;
};

void PrintTo(const FailingTunnelCase &c, std::ostream *out)
{
    *out << c.name;
}

class FailingTunnelEndToEndTest : public SessionPerCaseTest<FailingTunnelCase> {};

const QStringList kHttpCloudChecks = {QStringLiteral("update.host"), QStringLiteral("openai.http"),
                                      QStringLiteral("openrouter.http"), QStringLiteral("liveavatar.http"),
                                      QStringLiteral("liveavatar.start")};

TEST_P(FailingTunnelEndToEndTest, EveryHttpCloudCheckEndsAtOnceSayingWhatTheProxyDid)
{
    const TlsFixture tls(kCloudHosts);
    ASSERT_TRUE(tls.isReady()) << str(tls.error());
    QStringList proxyArguments = GetParam().proxyArguments;
    if (GetParam().answer != QLatin1String("502"))
        proxyArguments += originArguments(tls);
    StandInSession::Options options = behindTheRecordingProxy(GetParam().answer, tls, proxyArguments);
    options.environment = GetParam().variables;
    session = StandInSession::run(options);
    const StandInSession &run = *session;

    ASSERT_TRUE(run.scriptSucceeded()) << str(run.scriptOutput());
    EXPECT_EQ(run.appExit(), QStringLiteral("0")) << str(run.appLog().right(4000));
    const auto rows = run.rows();
    ASSERT_EQ(rows.size(), 27) << str(run.report());
    for (const QString &id : kLocalChecks)
        EXPECT_EQ(rows.value(id).status, u"pass") << str(id) << ": " << str(rows.value(id).detail);
    const QRegularExpression detail(GetParam().detail);
    for (const QString &id : kHttpCloudChecks) {
        const ReportRow row = rows.value(id);
        EXPECT_EQ(row.status, u"fail") << str(id);
        EXPECT_TRUE(detail.match(row.detail).hasMatch()) << str(id) << ": " << str(row.detail);
        EXPECT_FALSE(row.detail.contains(u"timed out", Qt::CaseInsensitive)) << str(id) << ": " << str(row.detail);
        ASSERT_TRUE(row.latencyMs) << str(id);
        EXPECT_LT(*row.latencyMs, 3000) << str(id) << ": " << str(row.detail);
    }
    EXPECT_EQ(rows.value(QStringLiteral("voice.ws")).status, u"fail");
    ASSERT_TRUE(run.proxyListened()) << str(run.scriptOutput());
    EXPECT_FALSE(run.proxyRequests().isEmpty());
}

QString closedThrough(const char *kind)
{
    return QStringLiteral("The proxy closed the connection \\([a-z.-]+:443 through the %1 proxy 127\\.0\\.0\\.1:%2\\)")
        .arg(QString::fromLatin1(kind))
        .arg(kProxyPort);
}

INSTANTIATE_TEST_SUITE_P(
    TunnelFaults, FailingTunnelEndToEndTest,
    ::testing::Values(
        FailingTunnelCase{"HttpProxyDroppingTheTunnelAfterTheTlsHandshake",
                          "tunnel",
                          both(kProxyUrl),
                          {QStringLiteral("--drop-after-handshake")},
                          closedThrough("HTTP")},
        FailingTunnelCase{"SocksProxyDroppingTheTunnelAfterTheTlsHandshake",
                          "socks5-tunnel",
                          both(QStringLiteral("socks5h://127.0.0.1:%1").arg(kProxyPort)),
                          {QStringLiteral("--drop-after-handshake")},
                          closedThrough("SOCKS")},
        FailingTunnelCase{"HttpProxyRefusingConnectWith502", "502", both(kProxyUrl), {}, QStringLiteral("HTTP 502")}),
    [](const ::testing::TestParamInfo<FailingTunnelCase> &info) { return std::string(info.param.name); });

} // namespace
