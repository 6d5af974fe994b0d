// The proxy variables the app is started with: taken out of the process
// environment at launch, handed back to every child, and the one answer to
// which proxy a request or a WebSocket takes.
#include "common/ProxyEnvironment.h"
#include "common/ChildProcess.h"
#include "common/Http.h"
#include "common/WebSocketSession.h"

#include "support/LoopbackProxy.h"
#include "support/ProxyProcess.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

using Variables = ProxyEnvironment::Variables;

// "direct", or the proxy as a URL: "http://user:password@host:port".
QString describe(const QNetworkProxy &proxy)
{
    QString scheme;
    switch (proxy.type()) {
    case QNetworkProxy::NoProxy: return QStringLiteral("direct");
    case QNetworkProxy::HttpProxy: scheme = QStringLiteral("http"); break;
    case QNetworkProxy::Socks5Proxy: scheme = QStringLiteral("socks5"); break;
    default: return QStringLiteral("other");
    }
    const QString login = proxy.user().isEmpty() && proxy.password().isEmpty()
        ? QString()
        : proxy.user() + QLatin1Char(':') + proxy.password() + QLatin1Char('@');
    return scheme + QStringLiteral("://") + login + proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());
}

// Puts the process environment's proxy variables back as they were.
class ProcessProxyVariables {
public:
    ProcessProxyVariables()
    {
        for (const QString &name : ProxyEnvironment::names()) {
            const QByteArray key = name.toLatin1();
            m_saved.append({key,
                            qEnvironmentVariableIsSet(key.constData())
                                ? std::optional<QByteArray>(qgetenv(key.constData()))
                                : std::nullopt});
            qunsetenv(key.constData());
        }
    }
    ~ProcessProxyVariables()
    {
        for (const auto &[name, value] : m_saved) {
            if (value)
                qputenv(name.constData(), *value);
            else
                qunsetenv(name.constData());
        }
    }

private:
    QList<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};

// The captured settings are put back after each test.
class ProxyEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override { saved = installProxyEnvironment(std::nullopt); }
    void TearDown() override { installProxyEnvironment(saved); }

    ProcessProxyVariables processVariables;
    std::optional<ProxyEnvironment> saved;
};

ChildProcessSpec printEnvironment()
{
    ChildProcessSpec childSpec;
    childSpec.program = QStringLiteral("/usr/bin/env");
    return childSpec;
}

// The proxy variables of an `env` listing, sorted, one a line.
std::string proxyLines(const QByteArray &environment)
{
    QStringList lines;
    for (const QString &line : QString::fromUtf8(environment).split(QLatin1Char('\n'))) {
        if (ProxyEnvironment::isProxyVariable(line.section(QLatin1Char('='), 0, 0)))
            lines << line;
    }
    lines.sort();
    return lines.join(QLatin1Char('\n')).toStdString();
}

} // namespace

TEST_F(ProxyEnvironmentTest, CaptureTakesTheProxyVariablesOutOfTheEnvironmentAndKeepsThemAsSet)
{
    qputenv("http_proxy", "http://lower.corp:3128");
    qputenv("HTTPS_PROXY", "http://upper.corp:8443");
    qputenv("all_proxy", "socks5://all.corp:1080");
    qputenv("ALL_PROXY", "");
    qputenv("no_proxy", "localhost,.corp");
    qputenv("VELK_PROXY_TEST_OTHER", "kept");

    captureProxyEnvironment();

    for (const QString &name : ProxyEnvironment::names())
        EXPECT_FALSE(qEnvironmentVariableIsSet(name.toLatin1().constData())) << name.toStdString();
    EXPECT_EQ(qgetenv("VELK_PROXY_TEST_OTHER"), QByteArray("kept"));
    qunsetenv("VELK_PROXY_TEST_OTHER");
    const std::optional<ProxyEnvironment> captured = capturedProxyEnvironment();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->variables(),
              (Variables{{QStringLiteral("http_proxy"), QStringLiteral("http://lower.corp:3128")},
                         {QStringLiteral("all_proxy"), QStringLiteral("socks5://all.corp:1080")},
                         {QStringLiteral("no_proxy"), QStringLiteral("localhost,.corp")},
                         {QStringLiteral("HTTPS_PROXY"), QStringLiteral("http://upper.corp:8443")},
                         {QStringLiteral("ALL_PROXY"), QString()}}));
    EXPECT_EQ(describe(proxyForUrl(QUrl(QStringLiteral("https://api.openai.com/v1/models")))),
              QStringLiteral("http://upper.corp:8443"));
    EXPECT_EQ(describe(proxyForUrl(QUrl(QStringLiteral("http://www.velk.ai/")))),
              QStringLiteral("http://lower.corp:3128"));
    EXPECT_EQ(describe(proxyForUrl(QUrl(QStringLiteral("https://db.corp/")))), QStringLiteral("direct"));

    // A launch without any: nothing is captured, and the environment stays empty.
    captureProxyEnvironment();
    ASSERT_TRUE(capturedProxyEnvironment());
    EXPECT_TRUE(capturedProxyEnvironment()->isEmpty());
}

TEST_F(ProxyEnvironmentTest, EveryChildGetsTheCapturedVariablesBackAndAnOverrideStillWins)
{
    // What the process environment holds no longer counts once the
    // variables were captured: they are replaced, not added to.
    qputenv("HTTPS_PROXY", "http://stale.corp:1");
    installProxyEnvironment(
        ProxyEnvironment(Variables{{QStringLiteral("http_proxy"), QStringLiteral("http://p.corp:3128")},
                                   {QStringLiteral("https_proxy"), QStringLiteral("http://p.corp:3129")},
                                   {QStringLiteral("NO_PROXY"), QStringLiteral("localhost,127.0.0.1")}}));

    const ProgramRun plain = await(runProgram(printEnvironment(), 10s));
    ASSERT_TRUE(plain.error.isEmpty()) << plain.error.toStdString();
    EXPECT_EQ(proxyLines(plain.output),
              "NO_PROXY=localhost,127.0.0.1\nhttp_proxy=http://p.corp:3128\nhttps_proxy=http://p.corp:3129");

    ChildProcessSpec overridden = printEnvironment();
    overridden.environment = {{QStringLiteral("https_proxy"), QStringLiteral("http://own.corp:9")}};
    const ProgramRun own = await(runProgram(overridden, 10s));
    ASSERT_TRUE(own.error.isEmpty()) << own.error.toStdString();
    EXPECT_EQ(proxyLines(own.output),
              "NO_PROXY=localhost,127.0.0.1\nhttp_proxy=http://p.corp:3128\nhttps_proxy=http://own.corp:9");

    // Nothing captured (a test, a tool): the environment as it is.
    installProxyEnvironment(std::nullopt);
    const ProgramRun inherited = await(runProgram(printEnvironment(), 10s));
    EXPECT_EQ(proxyLines(inherited.output), "HTTPS_PROXY=http://stale.corp:1");
}

TEST_F(ProxyEnvironmentTest, ChildrenGetTheCapturedBytesBackWhateverTheirEncoding)
{
    // A Latin-1 "é" (0xE9) in a password and a no_proxy list, as a shell in
    // a Latin-1 locale sets them; valid UTF-8 alongside.
    const QByteArray latin1 = QByteArray("http://corp.user:caf") + char(0xE9) + QByteArray("@p.corp:3128");
    const QByteArray utf8 = "localhost,caf\xc3\xa9.corp";
    qputenv("https_proxy", latin1);
    qputenv("no_proxy", utf8);
    captureProxyEnvironment();

    const ProgramRun run = await(runProgram(printEnvironment(), 10s));
    ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString();
    const QList<QByteArray> lines = run.output.split('\n');
    EXPECT_TRUE(lines.contains("https_proxy=" + latin1)) << run.output.toHex(' ').toStdString();
    EXPECT_TRUE(lines.contains("no_proxy=" + utf8));
    // The app itself reads the proxy and its user as ever.
    EXPECT_EQ(describe(proxyForUrl(QUrl(QStringLiteral("https://api.velk.test/")))).section(u'@', 1),
              QStringLiteral("p.corp:3128"));
}

TEST_F(ProxyEnvironmentTest, AValueThatCannotBeReadIsToldByItsVariableNeverByItsValue)
{
    struct Case {
        const char *name;
        Variables variables;
        const char *url;
        const char *notice; // "" for none
    };
    const QList<Case> cases = {
        {"a port above 65535",
         {{QStringLiteral("HTTPS_PROXY"), QStringLiteral("http://corp.user:S3cret@p.corp:99999")}},
         "https://api.velk.test/",
         "Proxy setting HTTPS_PROXY ignored (its port is not a number from 1 to 65535): connecting directly"},
        {"a raw # in the password",
         {{QStringLiteral("all_proxy"), QStringLiteral("http://corp.user:S3c#ret@p.corp:3128")}},
         "wss://api.velk.test/",
         "Proxy setting all_proxy ignored (its port is not a number from 1 to 65535): connecting directly"},
        {"another scheme",
         {{QStringLiteral("http_proxy"), QStringLiteral("https://corp.user:S3cret@p.corp:443")}},
         "http://api.velk.test/",
         "Proxy setting http_proxy ignored (not an http, socks5, socks5h or socks address): connecting directly"},
        {"no host",
         {{QStringLiteral("https_proxy"), QStringLiteral("http://corp.user:S3cret@:3128")}},
         "https://api.velk.test/",
         "Proxy setting https_proxy ignored (no host): connecting directly"},
        {"a readable value",
         {{QStringLiteral("https_proxy"), QStringLiteral("http://corp.user:S3c@ret@p.corp:3128")}},
         "https://api.velk.test/",
         ""},
        {"an address that would not take it",
         {{QStringLiteral("https_proxy"), QStringLiteral("http://p.corp:99999")}},
         "http://api.velk.test/",
         ""},
        {"exempted by no_proxy",
         {{QStringLiteral("https_proxy"), QStringLiteral("http://p.corp:99999")},
          {QStringLiteral("no_proxy"), QStringLiteral("velk.test")}},
         "https://api.velk.test/",
         ""},
        {"loopback",
         {{QStringLiteral("https_proxy"), QStringLiteral("http://p.corp:99999")}},
         "https://127.0.0.1:8741/",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        installProxyEnvironment(ProxyEnvironment(c.variables));
        const QUrl url(QString::fromLatin1(c.url));
        const QString notice = unreadableProxyNotice(url);
        EXPECT_EQ(notice.toStdString(), c.notice);
        EXPECT_FALSE(notice.contains(u"S3c")) << notice.toStdString();
        if (!notice.isEmpty()) {
            EXPECT_EQ(proxyForUrl(url).type(), QNetworkProxy::NoProxy);
        }
    }
}

TEST_F(ProxyEnvironmentTest, TheProxyOfAnAddressFollowsTheVariablesAsCommandLineToolsReadThem)
{
    const QString a = QStringLiteral("http://a.corp:3128");
    const QString b = QStringLiteral("http://b.corp:8080");
    const Variables both{{QStringLiteral("http_proxy"), a}, {QStringLiteral("https_proxy"), b}};
    auto with = [](Variables variables, const QString &name, const QString &value) {
        variables.append({name, value});
        return variables;
    };
    struct Case {
        const char *name;
        Variables variables;
        const char *url;
        const char *expected;
    };
    const QList<Case> cases = {
        {"http alone, http address",
         {{QStringLiteral("http_proxy"), a}},
         "http://api.velk.test/",
         "http://a.corp:3128"},
        {"http alone serves https",
         {{QStringLiteral("http_proxy"), a}},
         "https://api.velk.test/",
         "http://a.corp:3128"},
        {"HTTP alone serves wss", {{QStringLiteral("HTTP_PROXY"), a}}, "wss://api.velk.test/ws", "http://a.corp:3128"},
        {"https alone, https address",
         {{QStringLiteral("https_proxy"), b}},
         "https://api.velk.test/",
         "http://b.corp:8080"},
        {"https alone, http address", {{QStringLiteral("https_proxy"), b}}, "http://api.velk.test/", "direct"},
        {"HTTPS alone, ws address", {{QStringLiteral("HTTPS_PROXY"), b}}, "ws://api.velk.test/", "direct"},
        {"HTTPS alone, wss address",
         {{QStringLiteral("HTTPS_PROXY"), b}},
         "wss://api.velk.test/",
         "http://b.corp:8080"},
        {"both, http", both, "http://api.velk.test/", "http://a.corp:3128"},
        {"both, https", both, "https://api.velk.test/", "http://b.corp:8080"},
        {"both, ws as http", both, "ws://api.velk.test:81/", "http://a.corp:3128"},
        {"both, wss as https", both, "wss://api.velk.test/", "http://b.corp:8080"},
        {"lower case before upper case",
         {{QStringLiteral("HTTP_PROXY"), b}, {QStringLiteral("http_proxy"), a}},
         "http://api.velk.test/",
         "http://a.corp:3128"},
        {"an empty lower case gives way",
         {{QStringLiteral("http_proxy"), QString()}, {QStringLiteral("HTTP_PROXY"), b}},
         "http://api.velk.test/",
         "http://b.corp:8080"},
        {"all_proxy after the scheme's own, http",
         {{QStringLiteral("all_proxy"), a}, {QStringLiteral("https_proxy"), b}},
         "http://api.velk.test/",
         "http://a.corp:3128"},
        {"all_proxy after the scheme's own, https",
         {{QStringLiteral("all_proxy"), a}, {QStringLiteral("https_proxy"), b}},
         "https://api.velk.test/",
         "http://b.corp:8080"},
        {"ALL_PROXY alone serves both schemes",
         {{QStringLiteral("ALL_PROXY"), a}},
         "wss://api.velk.test/",
         "http://a.corp:3128"},
        {"all_proxy before ALL_PROXY",
         {{QStringLiteral("ALL_PROXY"), b}, {QStringLiteral("all_proxy"), a}},
         "ws://api.velk.test/",
         "http://a.corp:3128"},
        {"all_proxy before http_proxy for https",
         {{QStringLiteral("http_proxy"), a}, {QStringLiteral("all_proxy"), b}},
         "https://api.velk.test/",
         "http://b.corp:8080"},
        {"no_proxy exempts from all_proxy",
         {{QStringLiteral("all_proxy"), a}, {QStringLiteral("no_proxy"), QStringLiteral("velk.test")}},
         "https://api.velk.test/",
         "direct"},
        {"loopback always direct", both, "http://127.0.0.1:7880/rtc", "direct"},
        {"localhost always direct", both, "wss://LOCALHOST:7880/rtc", "direct"},
        {"IPv6 loopback always direct", both, "ws://[::1]:7880/rtc", "direct"},
        {"the whole of 127/8 is loopback", both, "ws://127.0.0.2:7880/rtc", "direct"},
        {"no_proxy names the host", with(both, QStringLiteral("no_proxy"), QStringLiteral("api.velk.test")),
         "https://api.velk.test/", "direct"},
        {"no_proxy names a parent domain", with(both, QStringLiteral("no_proxy"), QStringLiteral("velk.test")),
         "wss://api.velk.test/", "direct"},
        {"no_proxy with a leading dot", with(both, QStringLiteral("no_proxy"), QStringLiteral(".velk.test")),
         "http://api.velk.test/", "direct"},
        {"no_proxy is no suffix match", with(both, QStringLiteral("no_proxy"), QStringLiteral("elk.test")),
         "https://api.velk.test/", "http://b.corp:8080"},
        {"no_proxy ignores case, blanks and empty entries",
         with(both, QStringLiteral("no_proxy"), QStringLiteral(" other.test ,, API.Velk.Test ")),
         "https://api.velk.test/", "direct"},
        {"no_proxy entries apart by blanks",
         with(both, QStringLiteral("no_proxy"), QStringLiteral("one.test velk.test")), "https://api.velk.test/",
         "direct"},
        {"no_proxy names another host",
         with(both, QStringLiteral("no_proxy"), QStringLiteral("other.test,velk.test.corp")), "https://api.velk.test/",
         "http://b.corp:8080"},
        {"NO_PROXY when no_proxy is unset", with(both, QStringLiteral("NO_PROXY"), QStringLiteral("velk.test")),
         "https://api.velk.test/", "direct"},
        {"no_proxy before NO_PROXY",
         with(with(both, QStringLiteral("no_proxy"), QStringLiteral("other.test")), QStringLiteral("NO_PROXY"),
              QStringLiteral("velk.test")),
         "https://api.velk.test/", "http://b.corp:8080"},
        {"no_proxy star alone", with(both, QStringLiteral("no_proxy"), QStringLiteral("*")), "https://api.velk.test/",
         "direct"},
        {"no_proxy star among names is a name", with(both, QStringLiteral("no_proxy"), QStringLiteral("other.test,*")),
         "https://api.velk.test/", "http://b.corp:8080"},
        {"no_proxy address", with(both, QStringLiteral("no_proxy"), QStringLiteral("10.1.2.3")), "https://10.1.2.3/",
         "direct"},
        {"no_proxy subnet", with(both, QStringLiteral("no_proxy"), QStringLiteral("10.0.0.0/8")),
         "http://10.200.0.1:81/", "direct"},
        {"no_proxy subnet not holding the address",
         with(both, QStringLiteral("no_proxy"), QStringLiteral("10.0.0.0/8")), "http://11.0.0.1/",
         "http://a.corp:3128"},
        {"no_proxy IPv6 subnet", with(both, QStringLiteral("no_proxy"), QStringLiteral("fd00::/8")),
         "https://[fd12::1]/", "direct"},
        {"a proxy without a scheme is an HTTP proxy",
         {{QStringLiteral("https_proxy"), QStringLiteral("b.corp:8080")}},
         "https://api.velk.test/",
         "http://b.corp:8080"},
        {"a proxy without a port listens on 1080",
         {{QStringLiteral("https_proxy"), QStringLiteral("http://b.corp")}},
         "https://api.velk.test/",
         "http://b.corp:1080"},
        {"a proxy's login, decoded",
         {{QStringLiteral("https_proxy"), QStringLiteral("http://corp%5Cuser:pa%3As%40s@b.corp:8080")}},
         "https://api.velk.test/",
         "http://corp\\user:pa:s@s@b.corp:8080"},
        {"a SOCKS proxy",
         {{QStringLiteral("https_proxy"), QStringLiteral("socks5h://s.corp:1081")}},
         "https://api.velk.test/",
         "socks5://s.corp:1081"},
        {"socks5 alike",
         {{QStringLiteral("https_proxy"), QStringLiteral("SOCKS5://s.corp:1081")}},
         "wss://api.velk.test/",
         "socks5://s.corp:1081"},
        {"socks without a version is SOCKS 5",
         {{QStringLiteral("all_proxy"), QStringLiteral("socks://s.corp")}},
         "https://api.velk.test/",
         "socks5://s.corp:1080"},
        {"a raw @ in the password: the last one ends the login",
         {{QStringLiteral("https_proxy"), QStringLiteral("http://corp.user:p@ss@w0rd@b.corp:8080")}},
         "https://api.velk.test/",
         "http://corp.user:p@ss@w0rd@b.corp:8080"},
        {"a raw @ and a path",
         {{QStringLiteral("https_proxy"), QStringLiteral("socks5://u:a@b@s.corp:1081/")}},
         "https://api.velk.test/",
         "socks5://u:a@b@s.corp:1081"},
        {"an IPv6 proxy",
         {{QStringLiteral("http_proxy"), QStringLiteral("http://[fd00::1]:3128")}},
         "http://api.velk.test/",
         "http://fd00::1:3128"},
        {"an HTTPS proxy is not used",
         {{QStringLiteral("https_proxy"), QStringLiteral("https://b.corp:443")}},
         "https://api.velk.test/",
         "direct"},
        {"a port above 65535 is not used",
         {{QStringLiteral("https_proxy"), QStringLiteral("http://b.corp:99999")}},
         "https://api.velk.test/",
         "direct"},
        {"a raw # in the password is not used",
         {{QStringLiteral("https_proxy"), QStringLiteral("http://corp.user:pa#ss@b.corp:8080")}},
         "https://api.velk.test/",
         "direct"},
        {"an unreadable value does not give way to the next one",
         {{QStringLiteral("https_proxy"), QStringLiteral("http://b.corp:0")}, {QStringLiteral("all_proxy"), a}},
         "https://api.velk.test/",
         "direct"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyEnvironment environment(c.variables);
        const QUrl url(QString::fromLatin1(c.url));
        EXPECT_EQ(describe(environment.proxyFor(url)).toStdString(), c.expected);
        // The app's resolver gives the same answer once they were captured.
        installProxyEnvironment(environment);
        EXPECT_EQ(describe(proxyForUrl(url)).toStdString(), c.expected);
    }
}

TEST_F(ProxyEnvironmentTest, WithoutAProxyCapturedTheDesktopSettingsDecide)
{
    // Qt reads the desktop's settings; here (no desktop) they come from the
    // live environment, which the app has emptied but a test may fill.
    qputenv("http_proxy", "http://desktop.corp:3128");
    struct Case {
        const char *name;
        std::optional<ProxyEnvironment> captured;
        const char *expected;
    };
    const QList<Case> cases = {
        {"nothing captured", std::nullopt, "http://desktop.corp:3128"},
        {"a launch without proxy variables", ProxyEnvironment(), "http://desktop.corp:3128"},
        {"only no_proxy captured",
         ProxyEnvironment(Variables{{QStringLiteral("no_proxy"), QStringLiteral("other.test")}}),
         "http://desktop.corp:3128"},
        {"all_proxy captured",
         ProxyEnvironment(Variables{{QStringLiteral("ALL_PROXY"), QStringLiteral("http://all.corp:1")},
                                    {QStringLiteral("no_proxy"), QStringLiteral("other.test")}}),
         "http://all.corp:1"},
        {"an unreadable value captured",
         ProxyEnvironment(Variables{{QStringLiteral("http_proxy"), QStringLiteral("http://b.corp:99999")}}), "direct"},
        {"a proxy captured",
         ProxyEnvironment(Variables{{QStringLiteral("https_proxy"), QStringLiteral("http://captured.corp:8080")}}),
         "direct"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        installProxyEnvironment(c.captured);
        EXPECT_EQ(describe(proxyForUrl(QUrl(QStringLiteral("http://api.velk.test/")))).toStdString(), c.expected);
        // Loopback is direct whoever decides.
        EXPECT_EQ(describe(proxyForUrl(QUrl(QStringLiteral("ws://127.0.0.1:7880/rtc")))), QStringLiteral("direct"));
    }
}

namespace {

// Which of two proxies a request went through: "a", "b", or "direct" when
// neither saw it.
QString routeOf(const LoopbackProxy &a, const LoopbackProxy &b, qsizetype aBefore, qsizetype bBefore)
{
    const bool viaA = a.requests().size() > aBefore;
    const bool viaB = b.requests().size() > bBefore;
    if (viaA && viaB)
        return QStringLiteral("both");
    return viaA ? QStringLiteral("a") : viaB ? QStringLiteral("b") : QStringLiteral("direct");
}

QCoro::Task<void> httpAttempt(QString url)
{
    HttpRequest request;
    request.url = url;
    request.timeout = 5s;
    co_await httpSend(std::move(request));
}

QCoro::Task<void> webSocketAttempt(QUrl url)
{
    WebSocketSession session;
    WebSocketOptions options;
    options.connectTimeout = 5s;
    session.open(url, options);
    co_await session.connected();
}

} // namespace

TEST_F(ProxyEnvironmentTest, TheHttpAndWebSocketChecksOfOneHostAgreeOnTheirProxy)
{
    // The host's name is made up: reached directly, its lookup fails; the
    // proxies answer 502 at once (they would reach a closed port of this
    // machine whatever the name). Either way the attempt ends quickly.
    LoopbackProxy a;
    LoopbackProxy b;
    const Variables both{{QStringLiteral("http_proxy"), a.url()}, {QStringLiteral("https_proxy"), b.url()}};
    auto with = [](Variables variables, const QString &name, const QString &value) {
        variables.append({name, value});
        return variables;
    };
    struct Case {
        const char *name;
        Variables variables;
        const char *plain;  // http:// and ws://
        const char *secure; // https:// and wss://
    };
    const QList<Case> cases = {
        {"http_proxy alone", {{QStringLiteral("http_proxy"), a.url()}}, "a", "a"},
        {"HTTP_PROXY alone", {{QStringLiteral("HTTP_PROXY"), a.url()}}, "a", "a"},
        {"https_proxy alone", {{QStringLiteral("https_proxy"), b.url()}}, "direct", "b"},
        {"HTTPS_PROXY alone", {{QStringLiteral("HTTPS_PROXY"), b.url()}}, "direct", "b"},
        {"both, lower case", both, "a", "b"},
        {"both, upper case",
         {{QStringLiteral("HTTP_PROXY"), a.url()}, {QStringLiteral("HTTPS_PROXY"), b.url()}},
         "a",
         "b"},
        {"no_proxy matching", with(both, QStringLiteral("no_proxy"), QStringLiteral("velk.test")), "direct", "direct"},
        {"NO_PROXY matching", with(both, QStringLiteral("NO_PROXY"), QStringLiteral(".velk.test")), "direct", "direct"},
        {"no_proxy not matching", with(both, QStringLiteral("no_proxy"), QStringLiteral("localhost,other.test")), "a",
         "b"},
    };
    const QString host = QStringLiteral("api.velk.test:%1").arg(closedLoopbackPort());
    for (const Case &c : cases) {
        SystemProxyScope scope(c.variables);
        for (const auto &[httpScheme, wsScheme, expected] :
             {std::tuple{"http", "ws", c.plain}, std::tuple{"https", "wss", c.secure}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + httpScheme);
            const QString httpUrl = QString::fromLatin1(httpScheme) + QStringLiteral("://") + host
                + QStringLiteral("/probe");
            const QUrl webSocketUrl(QString::fromLatin1(wsScheme) + QStringLiteral("://") + host
                                    + QStringLiteral("/probe"));
            qsizetype aBefore = a.requests().size();
            qsizetype bBefore = b.requests().size();
            outcomeOf(httpAttempt(httpUrl));
            const QString httpRoute = routeOf(a, b, aBefore, bBefore);

            aBefore = a.requests().size();
            bBefore = b.requests().size();
            outcomeOf(webSocketAttempt(webSocketUrl));
            const QString webSocketRoute = routeOf(a, b, aBefore, bBefore);

            EXPECT_EQ(webSocketRoute.toStdString(), httpRoute.toStdString());
            EXPECT_EQ(httpRoute.toStdString(), expected);
        }
    }
}

TEST_F(ProxyEnvironmentTest, ThroughASocksProxyTheHttpAndWebSocketChecksBothGoAndItsRefusalNamesHostAndProxy)
{
    // The proxy is a process of its own that refuses every address with
    // "host unreachable", so nothing waits on a lookup or a server.
    ProxyProcess socks(QStringLiteral("socks5"));
    ASSERT_TRUE(socks.isRunning()) << socks.errors().toStdString();
    const QString proxy = QStringLiteral("127.0.0.1:%1").arg(socks.port());
    const QString refusal = QStringLiteral("Host api.velk.test not found by the SOCKS proxy ") + proxy;
    for (const char *scheme : {"socks5", "socks5h", "socks"}) {
        for (const char *variable : {"https_proxy", "ALL_PROXY"}) {
            SCOPED_TRACE(std::string(scheme) + " in " + variable);
            SystemProxyScope scope(
                Variables{{QString::fromLatin1(variable),
                           QString::fromLatin1(scheme) + QStringLiteral("://corp.user:S3cret@") + proxy}});
            const qsizetype before = socks.requests().size();

            const auto http = outcomeOf(httpAttempt(QStringLiteral("https://api.velk.test/v1/models")));
            const auto webSocket = outcomeOf(webSocketAttempt(QUrl(QStringLiteral("wss://api.velk.test/v1/realtime"))));

            EXPECT_EQ(http.what.toStdString(), refusal.toStdString());
            EXPECT_EQ(webSocket.what.toStdString(), refusal.toStdString());
            const QList<ProxyProcess::Request> seen = socks.requests().mid(before);
            ASSERT_EQ(seen.size(), 2);
            for (const ProxyProcess::Request &request : seen)
                EXPECT_EQ(request.target, QStringLiteral("api.velk.test:443"));
        }
    }
}

TEST_F(ProxyEnvironmentTest, AProxyWhoseOwnNameDoesNotResolveIsToldApartFromAProxyThatFoundNoHost)
{
    ASSERT_EQ(qgetenv("VELK_CONFINED"), QByteArray("1")) << "looks up missing hosts: runs only confined, where no "
                                                            "lookup leaves the machine";
    // A reachable HTTP proxy that finds no host answers CONNECT with 404.
    ProxyProcess notFound(QStringLiteral("404"));
    ASSERT_TRUE(notFound.isRunning()) << notFound.errors().toStdString();
    const QString reachable = QStringLiteral("127.0.0.1:%1").arg(notFound.port());
    struct Case {
        const char *name;
        Variables variables;
        QString http;      // what the request to https://api.velk.test says
        QString webSocket; // what the WebSocket to wss://api.velk.test says
    };
    const QList<Case> cases = {
        {"an HTTP proxy whose name does not resolve",
         {{QStringLiteral("https_proxy"), QStringLiteral("http://corp.user:S3cret@proxy.nonexistent.invalid:3128")}},
         QStringLiteral("Proxy host proxy.nonexistent.invalid not found (the HTTP proxy "
                        "proxy.nonexistent.invalid:3128 from https_proxy)"),
         QStringLiteral("Proxy host proxy.nonexistent.invalid not found (the HTTP proxy "
                        "proxy.nonexistent.invalid:3128 from https_proxy)")},
        {"a SOCKS proxy whose name does not resolve",
         {{QStringLiteral("ALL_PROXY"), QStringLiteral("socks5h://corp.user:S3cret@socks.nonexistent.invalid")}},
         QStringLiteral("Proxy host socks.nonexistent.invalid not found (the SOCKS proxy "
                        "socks.nonexistent.invalid:1080 from ALL_PROXY)"),
         QStringLiteral("Proxy host socks.nonexistent.invalid not found (the SOCKS proxy "
                        "socks.nonexistent.invalid:1080 from ALL_PROXY)")},
        {"a reachable HTTP proxy that finds no host",
         {{QStringLiteral("HTTPS_PROXY"), QStringLiteral("http://corp.user:S3cret@") + reachable}},
         QStringLiteral("Host api.velk.test not found by the HTTP proxy ") + reachable,
         QStringLiteral("The proxy refused the tunnel: HTTP 404 Not Found \u2014 Not Found Unknown host")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SystemProxyScope scope(c.variables);
        const auto http = outcomeOf(httpAttempt(QStringLiteral("https://api.velk.test/v1/models")));
        const auto webSocket = outcomeOf(webSocketAttempt(QUrl(QStringLiteral("wss://api.velk.test/v1/realtime"))));
        EXPECT_EQ(http.what.toStdString(), c.http.toStdString());
        EXPECT_EQ(webSocket.what.toStdString(), c.webSocket.toStdString());
        EXPECT_FALSE(http.what.contains(u"S3cret"));
        EXPECT_FALSE(webSocket.what.contains(u"S3cret"));
    }
}
