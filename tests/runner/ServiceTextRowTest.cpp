// What a service printed, on its way into a row, the window's last error
// and the copied report: a proxy's password hidden like the keys, and no
// control character left as it was.
#include "support/FakeBodies.h"

#include "common/ProxyEnvironment.h"
#include "runner/DiagRunner.h"
#include "services/process/StderrTail.h"
#include "support/FakeKeys.h"
#include "support/SecretsTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cstdio>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

const QString kDots = QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022");
const QString kEllipsis = QStringLiteral("\u2026");
const QString kBad(QChar(0xFFFD));

// The line of the report's table that holds the check's row.
QString tableLine(const QString &report, const QString &check)
{
    const QStringList lines = report.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.startsWith(QStringLiteral("| ") + check + QStringLiteral(" | ")))
            return line;
    }
    return QString();
}

// The embeddings, overrides and isolates the text holds, as "U+202E" and so on.
std::string bidiControlsIn(const QString &text)
{
    std::string found;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
            found += " U+" + QString::number(u, 16).toUpper().toStdString();
    }
    return found;
}

class ServiceTextRowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetSecretsAndSettings();
        keys->openAIKey = QStringLiteral("sk-proj-ABCDEFGHIJKLMNOP");
    }
    void TearDown() override
    {
        installProxyEnvironment(m_proxies);
        resetSecretsAndSettings();
    }

    // As if the app had been started with these proxy variables.
    void startedWith(const ProxyEnvironment::Variables &variables)
    {
        std::optional<ProxyEnvironment> before = installProxyEnvironment(ProxyEnvironment(variables));
        if (!m_replaced) {
            m_proxies = std::move(before);
            m_replaced = true;
        }
    }

    // A runner whose check fails with this detail and log; every other
    // check passes.
    std::unique_ptr<DiagRunner> failing(DiagCheckID id, const QString &detail, const QString &log)
    {
        auto script = std::make_shared<FakeScript>();
        script->fail(id, detail, log);
        DiagRunnerOptions o;
        o.body = fakeBody(script);
        o.timeoutSecond = 1000ms;
        o.services.keys = keys;
        return std::make_unique<DiagRunner>(withAppServices(std::move(o)));
    }

    // A runner whose webrtc.stack check fails with the voice supervisor's
    // words for a failed agent: its summary of what the agent wrote.
    std::unique_ptr<DiagRunner> failingAgent(const QString &agentOutput, const QString &log = QString())
    {
        const QString message = QStringLiteral("Voice agent failed: ") + ProcessStderrTail::summarize(agentOutput, 160);
        return failing(DiagCheckID::WebrtcStack, message,
                       log.isEmpty() ? message + QStringLiteral("\nready=false") : log);
    }

    std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();

private:
    std::optional<ProxyEnvironment> m_proxies;
    bool m_replaced = false;
};

// The report's table line of a check, from the status on.
QString reportLine(const QString &report, const QString &id)
{
    for (const QString &line : report.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("| ") + id + QStringLiteral(" | ")))
            return line;
    }
    return QString();
}

} // namespace

TEST_F(ServiceTextRowTest, AProxyPasswordReachesNoRowNoLastErrorAndNoReport)
{
    startedWith({{QStringLiteral("https_proxy"), QStringLiteral("http://alice:PwMark9secret@127.0.0.1:3128")},
                 {QStringLiteral("HTTP_PROXY"), QStringLiteral("http://bob:b%40b-Secret77@127.0.0.1:3129")}});
    const std::unique_ptr<DiagRunner> runner =
        failingAgent(QStringLiteral(
                         "INFO starting\n"
                         "ERROR cannot reach wss://api.openai.com: proxy http://alice:PwMark9secret@127.0.0.1:3128 "
                         "refused the tunnel (key sk-proj-ABCDEFGHIJKLMNOP)\n"),
                     QStringLiteral("proxy login alice PwMark9secret, bob b@b-Secret77\nready=false"));
    await(runner->run(DiagCheckID::WebrtcStack));

    const QString detail = QStringLiteral(
                               "Voice agent failed: ERROR cannot reach wss://api.openai.com: proxy http://alice:")
        + kDots + QStringLiteral("@127.0.0.1:3128 refused the tunnel (key sk-proj") + kEllipsis
        + QStringLiteral("MNOP)");
    const DiagResult row = runner->result(DiagCheckID::WebrtcStack);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail.toStdString(), detail.toStdString());
    EXPECT_EQ(row.log.toStdString(),
              (QStringLiteral("proxy login alice ") + kDots + QStringLiteral(", bob ") + kDots
               + QStringLiteral("\nready=false"))
                  .toStdString());
    EXPECT_TRUE(runner->lastError().endsWith(detail)) << runner->lastError().toStdString();

    const QString report = runner->markdownReport();
    EXPECT_TRUE(report.contains(QStringLiteral("| webrtc.stack | fail | ")));
    EXPECT_TRUE(report.contains(detail + QStringLiteral(" |"))) << report.toStdString();
    for (const QString &password :
         {QStringLiteral("PwMark9secret"), QStringLiteral("b%40b-Secret77"), QStringLiteral("b@b-Secret77")}) {
        for (const QString &text : {row.detail, row.log, runner->lastError(), report})
            EXPECT_FALSE(text.contains(password.left(8))) << password.toStdString() << " in\n" << text.toStdString();
    }
}

TEST_F(ServiceTextRowTest, ControlCharactersReachNoRowAndNoReportAsTheyAre)
{
    const QString nul(QChar(0));
    const QString agentOutput = QStringLiteral("\x1b[32mINFO\x1b[0m starting\n"
                                               "\x1b[31mERROR\x1b[0m bind: port busy\x07 ")
        + nul
        + QStringLiteral(" \x1b]0;agent\x07"
                         "done\x7f\n");
    const QString log = QStringLiteral("\x1b[1mline one\x1b[0m\r\nline\ttwo\x0b"
                                       "three\x0c"
                                       "four ")
        + nul + QStringLiteral("\x1b[2K\x1b[1Gfive\n");
    const std::unique_ptr<DiagRunner> runner = failingAgent(agentOutput, log);
    await(runner->run(DiagCheckID::WebrtcStack));

    const QString bad(QChar(0xFFFD));
    const DiagResult row = runner->result(DiagCheckID::WebrtcStack);
    const QString detail = QStringLiteral("Voice agent failed: ERROR bind: port busy") + bad + QLatin1Char(' ') + bad
        + QStringLiteral(" done") + bad;
    EXPECT_EQ(row.detail.toStdString(), detail.toStdString());
    EXPECT_EQ(row.log.toStdString(),
              (QStringLiteral("line one\r\nline\ttwo") + bad + QStringLiteral("three") + bad + QStringLiteral("four ")
               + bad + QStringLiteral("five\n"))
                  .toStdString());
    EXPECT_TRUE(runner->lastError().endsWith(detail));

    const QString report = runner->markdownReport();
    EXPECT_TRUE(report.contains(QStringLiteral("| webrtc.stack | fail | ")));
    EXPECT_TRUE(report.contains(detail + QStringLiteral(" |"))) << report.toStdString();
    for (const QChar c : report) {
        const char16_t u = c.unicode();
        EXPECT_FALSE((u < 0x20 && u != u'\n' && u != u'\r' && u != u'\t') || (u >= 0x7F && u <= 0x9F))
            << "U+" << QString::number(u, 16).toStdString() << " in\n"
            << report.toStdString();
    }
}

// One line a failing service printed, with the proxy's password in one of
// the forms programs print it in: webrtc.stack's row and the copied report
// show it masked, whatever the password's length and characters.
TEST_F(ServiceTextRowTest, AProxyPasswordInEveryFormAProgramPrintsReachesNoRowAndNoReport)
{
    struct Case {
        const char *name;
        QString proxy; // https_proxy
        QString line;  // what the agent wrote (or, for voice.ws, the probe's detail)
        QString shown;
        DiagCheckID check = DiagCheckID::WebrtcStack;
    };
    const QString host = QStringLiteral("@127.0.0.1:3128");
    const Case cases[] = {
        {"a blank", QStringLiteral("http://alice:pa ss") + host,
         QStringLiteral("ERROR proxy http://alice:pa ss@127.0.0.1:3128 refused"),
         QStringLiteral("ERROR proxy http://alice:") + kDots + host + QStringLiteral(" refused")},
        {"a quote", QStringLiteral("http://alice:p\"w1") + host,
         QStringLiteral("ERROR proxy http://alice:p\"w1@127.0.0.1:3128 refused"),
         QStringLiteral("ERROR proxy http://alice:") + kDots + host + QStringLiteral(" refused")},
        {"a backslash", QStringLiteral("http://alice:p\\w1") + host,
         QStringLiteral("ERROR proxy http://alice:p\\w1@127.0.0.1:3128 refused"),
         QStringLiteral("ERROR proxy http://alice:") + kDots + host + QStringLiteral(" refused")},
        {"a <", QStringLiteral("http://alice:p<w1") + host,
         QStringLiteral("ERROR proxy http://alice:p<w1@127.0.0.1:3128 refused"),
         QStringLiteral("ERROR proxy http://alice:") + kDots + host + QStringLiteral(" refused")},
        {"a >", QStringLiteral("http://alice:p>w1") + host,
         QStringLiteral("ERROR proxy http://alice:p>w1@127.0.0.1:3128 refused"),
         QStringLiteral("ERROR proxy http://alice:") + kDots + host + QStringLiteral(" refused")},
        {"no scheme", QStringLiteral("alice:sec7") + host,
         QStringLiteral("ERROR cannot use proxy alice:sec7@127.0.0.1:3128 (connection refused)"),
         QStringLiteral("ERROR cannot use proxy alice:") + kDots + host + QStringLiteral(" (connection refused)")},
        {"JSON-escaped slashes", QStringLiteral("http://alice:Pw%2FMark%2F9") + host,
         QStringLiteral(R"(ERROR {"proxy":"http:\/\/alice:Pw\/Mark\/9@127.0.0.1:3128"})"),
         QStringLiteral(R"(ERROR {"proxy":"http:\/\/alice:)") + kDots + host + QStringLiteral("\"}")},
        {"a JSON-escaped quote", QStringLiteral("http://alice:Secr\"et123") + host,
         QStringLiteral(R"(ERROR {"proxy":"http://alice:Secr\"et123@127.0.0.1:3128"})"),
         QStringLiteral(R"(ERROR {"proxy":"http://alice:)") + kDots + host + QStringLiteral("\"}")},
        {"percent-decoded", QStringLiteral("http://alice:p%40ss%20w") + host,
         QStringLiteral("ERROR proxy http://alice:p@ss w@127.0.0.1:3128 refused"),
         QStringLiteral("ERROR proxy http://alice:") + kDots + host + QStringLiteral(" refused")},
        {"a Basic credential the agent sent", QStringLiteral("http://alice:PwMark9secret") + host,
         QStringLiteral("ERROR tunnel refused; sent Proxy-Authorization: Basic YWxpY2U6UHdNYXJrOXNlY3JldA=="),
         QStringLiteral("ERROR tunnel refused; sent Proxy-Authorization: Basic ") + kDots},
        {"a Basic credential on a proxy's page", QStringLiteral("http://alice:sec7") + host,
         QStringLiteral("The proxy refused the tunnel: HTTP 407 Proxy Authentication Required \u2014 Credentials "
                        "Basic YWxpY2U6c2VjNw== refused"),
         QStringLiteral("The proxy refused the tunnel: HTTP 407 Proxy Authentication Required \u2014 Credentials "
                        "Basic ")
             + kDots + QStringLiteral(" refused"),
         DiagCheckID::VoiceWS},
        {"a one-letter password", QStringLiteral("http://alice:b") + host,
         QStringLiteral("ERROR proxy alice:b@127.0.0.1:3128 bad gateway (basic auth)"),
         QStringLiteral("ERROR proxy alice:") + kDots + host + QStringLiteral(" bad gateway (basic auth)")},
        {"a short password outside a login", QStringLiteral("http://alice:sec7") + host,
         QStringLiteral("ERROR login alice sec7 refused by the proxy"),
         QStringLiteral("ERROR login alice ") + kDots + QStringLiteral(" refused by the proxy")},
        {"a percent-encoded login without a scheme", QStringLiteral("http://alice:p%40ss%21word@127.0.0.1:3129"),
         QStringLiteral("ERROR dial tcp: proxy alice:p%40ss!word@127.0.0.1:3129 refused"),
         QStringLiteral("ERROR dial tcp: proxy alice:") + kDots + QStringLiteral("@127.0.0.1:3129 refused")},
        {"a login as QUrl prints it", QStringLiteral("http://corp:p%40ss%21w%3Ard@proxy:3128"),
         QStringLiteral("ERROR proxy http://corp:p%40ss!w:rd@proxy:3128 refused"),
         QStringLiteral("ERROR proxy http://corp:") + kDots + QStringLiteral("@proxy:3128 refused")},
        {"a login as QUrl prints it, without its scheme", QStringLiteral("http://corp:p%40ss%21w%3Ard@proxy:3128"),
         QStringLiteral("ERROR proxy corp:p%40ss!w:rd@proxy:3128 refused"),
         QStringLiteral("ERROR proxy corp:") + kDots + QStringLiteral("@proxy:3128 refused")},
        {"lower-case percent-encoding", QStringLiteral("http://alice:Pw%2FMark%2F9secret") + host,
         QStringLiteral("ERROR proxy alice:Pw%2fMark%2f9secret@127.0.0.1:3128 refused"),
         QStringLiteral("ERROR proxy alice:") + kDots + host + QStringLiteral(" refused")},
        {"lower-case percent-encoding outside ASCII",
         QStringLiteral("http://alice:p%C3%A4ssw%C3%B6rd%E2%82%AC%E6%BC%A2") + host,
         QStringLiteral("ERROR dial alice:p%c3%a4ssw%c3%b6rd%e2%82%ac%e6%bc%a2@127.0.0.1:3128 refused"),
         QStringLiteral("ERROR dial alice:") + kDots + host + QStringLiteral(" refused")},
        {"Go's JSON escape of \"&\"", QStringLiteral("http://alice:longpass%26word1@127.0.0.1:3129"),
         QStringLiteral(R"(ERROR {"proxy":"http://alice:longpass\u0026word1@127.0.0.1:3129"})"),
         QStringLiteral(R"(ERROR {"proxy":"http://alice:)") + kDots + QStringLiteral(R"(@127.0.0.1:3129"})")},
        {"a JSON escape in upper-case hex", QStringLiteral("http://alice:r%C3%A9seau-priv%C3%A9") + host,
         QStringLiteral(R"(ERROR {"proxy":"http://alice:r\u00E9seau-priv\u00E9@127.0.0.1:3128"})"),
         QStringLiteral(R"(ERROR {"proxy":"http://alice:)") + kDots + host + QStringLiteral("\"}")},
        {"a short password's credential after \"=\"", QStringLiteral("http://corp:hunter2@proxy:3128"),
         QStringLiteral("ERROR tunnel refused, sent auth=Basic Y29ycDpodW50ZXIy"),
         QStringLiteral("ERROR tunnel refused, sent auth=Basic ") + kDots},
        {"a proxy's page echoing the credential and the password", QStringLiteral("http://alice:hunter2") + host,
         QStringLiteral("The proxy refused the tunnel: HTTP 407 Proxy Authentication Required \u2014 token "
                        "YWxpY2U6aHVudGVyMg== (pass=hunter2)"),
         QStringLiteral("The proxy refused the tunnel: HTTP 407 Proxy Authentication Required \u2014 token ") + kDots
             + QStringLiteral(" (pass=") + kDots + QStringLiteral(")"),
         DiagCheckID::VoiceWS},
        {"a credential after \"=\", \"/\" or a letter", QStringLiteral("http://alice:hunter2") + host,
         QStringLiteral("ERROR c=YWxpY2U6aHVudGVyMg== at /u/YWxpY2U6aHVudGVyMg and idYWxpY2U6aHVudGVyMg=="),
         QStringLiteral("ERROR c=") + kDots + QStringLiteral(" at /u/") + kDots + QStringLiteral(" and id") + kDots},
        {"a short password as a word of its own", QStringLiteral("http://alice:hunter2") + host,
         QStringLiteral("ERROR login alice / hunter2 rejected"),
         QStringLiteral("ERROR login alice / ") + kDots + QStringLiteral(" rejected")},
        {"an ordinary 4-character word as the password", QStringLiteral("http://alice:port") + host,
         QStringLiteral("ERROR bind: port busy (see the report)"),
         QStringLiteral("ERROR bind: ") + kDots + QStringLiteral(" busy (see the report)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startedWith({{QStringLiteral("https_proxy"), c.proxy}});
        const bool agent = c.check == DiagCheckID::WebrtcStack;
        const QString prefix = agent ? QStringLiteral("Voice agent failed: ") : QString();
        const std::unique_ptr<DiagRunner> runner = agent
            ? failingAgent(QStringLiteral("INFO starting\n") + c.line + QLatin1Char('\n'),
                           c.line + QStringLiteral("\nready=false"))
            : failing(c.check, c.line, c.line + QStringLiteral("\nready=false"));
        await(runner->run(c.check));

        const DiagResult row = runner->result(c.check);
        const QString report = runner->markdownReport();
        const QString line = reportLine(report, row.id());
        std::printf("[ %s ]\n  row:    %s\n  report: %s\n", c.name, qPrintable(row.detail), qPrintable(line));
        EXPECT_EQ(row.status, DiagStatus::Fail);
        EXPECT_EQ(row.detail.toStdString(), (prefix + c.shown).toStdString());
        EXPECT_EQ(row.log.toStdString(), (c.shown + QStringLiteral("\nready=false")).toStdString());
        EXPECT_TRUE(line.endsWith(QStringLiteral(" | ") + prefix + c.shown + QStringLiteral(" |")))
            << line.toStdString();
        EXPECT_TRUE(report.contains(QStringLiteral("\n") + c.shown + QStringLiteral("\nready=false\n")))
            << report.toStdString();
    }
}

// A row is cut only after its secrets were masked: when the cut falls
// inside a password or a credential, the row, its log line, the last error
// and the report show at most part of the mask, never part of the secret.
TEST_F(ServiceTextRowTest, ACutInsideASecretShowsNoPieceOfItInTheRowTheLogTheLastErrorOrTheReport)
{
    // A failure line's start of n characters.
    auto lineStart = [](qsizetype n) {
        return QStringLiteral("ERROR ") + QString(n - 7, QLatin1Char('.')) + QLatin1Char(' ');
    };
    struct Case {
        const char *name;
        QString proxy;      // https_proxy
        QString line;       // what the agent wrote
        QString summary;    // the row's summary of it
        QStringList pieces; // none of which any text may show
    };
    const Case cases[] = {
        {"a login's password",
         QStringLiteral("http://alice:hunter2pass@127.0.0.1:3129"),
         lineStart(142) + QStringLiteral("http://alice:hunter2pass@127.0.0.1:3129 refused"),
         lineStart(142) + QStringLiteral("http://alice:") + kDots.left(4) + kEllipsis,
         {QStringLiteral("hunt"), QStringLiteral("ter2")}},
        {"a Basic credential",
         QStringLiteral("http://alice:hunter2pass@127.0.0.1:3129"),
         lineStart(120) + QStringLiteral("Proxy-Authorization: Basic YWxpY2U6aHVudGVyMnBhc3M="),
         lineStart(120) + QStringLiteral("Proxy-Authorization: Basic ") + kDots,
         {QStringLiteral("aHVu"), QStringLiteral("YWxpY2U6a")}},
        {"another address's password",
         QStringLiteral("http://alice:hunter2pass@127.0.0.1:3129"),
         lineStart(143) + QStringLiteral("http://bob:swordfish@10.0.0.9:8080 refused"),
         lineStart(143) + QStringLiteral("http://bob:") + kDots.left(5) + kEllipsis,
         {QStringLiteral("swor"), QStringLiteral("fish")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startedWith({{QStringLiteral("https_proxy"), c.proxy}});
        const std::unique_ptr<DiagRunner> runner = failingAgent(QStringLiteral("INFO starting\n") + c.line
                                                                + QLatin1Char('\n'));
        await(runner->run(DiagCheckID::WebrtcStack));

        const QString detail = QStringLiteral("Voice agent failed: ") + c.summary;
        const DiagResult row = runner->result(DiagCheckID::WebrtcStack);
        const QString report = runner->markdownReport();
        const QString line = reportLine(report, row.id());
        std::printf("[ %s ]\n  row:    %s\n  report: %s\n", c.name, qPrintable(row.detail), qPrintable(line));
        EXPECT_EQ(row.detail.toStdString(), detail.toStdString());
        EXPECT_EQ(row.log.toStdString(), (detail + QStringLiteral("\nready=false")).toStdString());
        EXPECT_TRUE(runner->lastError().endsWith(QStringLiteral(": ") + detail)) << runner->lastError().toStdString();
        EXPECT_TRUE(line.endsWith(QStringLiteral(" | ") + detail + QStringLiteral(" |"))) << line.toStdString();
        EXPECT_TRUE(report.contains(QStringLiteral("\n") + detail + QStringLiteral("\nready=false\n")))
            << report.toStdString();
        for (const QString &piece : c.pieces) {
            for (const QString &text : {row.detail, row.log, runner->lastError(), report})
                EXPECT_FALSE(text.contains(piece)) << piece.toStdString() << " in\n" << text.toStdString();
        }
    }
}

namespace {

// A password of 3,000 distinct characters outside ASCII, and a short one,
// others at each call.
std::pair<QString, QString> longAndShortPassword()
{
    static int round = 0;
    ++round;
    QString password;
    for (int i = 0; i < 3000; ++i)
        password += QChar(char16_t(0x4E00 + (i * 11 + round * 3001) % 20000));
    return {password, QStringLiteral("sec%1").arg(round)};
}

} // namespace

// The masker's search table is built once for the keys and proxy logins
// the app holds: a Run All's rows and the report reuse it, also for a
// password of thousands of characters.
TEST_F(ServiceTextRowTest, AVeryLongPasswordBuildsOneSearchTableForAWholeRunAndItsReport)
{
    struct Run {
        const char *name;
        QString password;
        double ms = 0;
    };
    const auto [longOne, shortOne] = longAndShortPassword();
    Run runs[] = {{"a 3,000-character password", longOne}, {"a short password", shortOne}};
    for (Run &r : runs) {
        SCOPED_TRACE(r.name);
        const QString proxy = QStringLiteral("http://alice:") + r.password + QStringLiteral("@127.0.0.1:3128");
        startedWith({{QStringLiteral("https_proxy"), proxy}});
        const std::unique_ptr<DiagRunner> runner =
            failingAgent(QStringLiteral("ERROR proxy ") + proxy + QStringLiteral(" refused\n"),
                         QStringLiteral("proxy ") + proxy + QStringLiteral(" refused"));
        const quint64 before = secretkeys::maskersBuilt();
        QElapsedTimer timer;
        timer.start();
        await(runner->runAll());
        const QString report = runner->markdownReport();
        r.ms = double(timer.nsecsElapsed()) / 1e6;
        EXPECT_EQ(secretkeys::maskersBuilt(), before + 1);
        const QString detail = runner->result(DiagCheckID::WebrtcStack).detail;
        EXPECT_TRUE(detail.startsWith(QStringLiteral("Voice agent failed: ERROR proxy http://alice:") + kDots))
            << detail.toStdString();
        EXPECT_TRUE(report.contains(QStringLiteral("proxy http://alice:") + kDots
                                    + QStringLiteral("@127.0.0.1:3128 "
                                                     "refused")));
        for (qsizetype at = 0; at + 12 <= r.password.size(); at += 97)
            EXPECT_FALSE(report.contains(r.password.mid(at, 12))) << at;
    }
    std::printf("a Run All of fake checks and its report: %.1f ms with %s, %.1f ms with %s\n", runs[0].ms, runs[0].name,
                runs[1].ms, runs[1].name);
}

// "x" under 40 accents is one character of 41 code points: it keeps its
// first 32 where it stands, and the words on both sides stay.
TEST_F(ServiceTextRowTest, ALongCharacterCostsOnlyItselfInTheRowTheLastErrorAndTheReport)
{
    const QString accents40(40, QChar(0x0301));
    const std::unique_ptr<DiagRunner> runner = failingAgent(QStringLiteral("INFO starting\nERROR bind: port busy x")
                                                            + accents40 + QStringLiteral(" end\n"));
    await(runner->run(DiagCheckID::WebrtcStack));

    const QString detail = QStringLiteral("Voice agent failed: ERROR bind: port busy x") + QString(31, QChar(0x0301))
        + QStringLiteral(" end");
    const DiagResult row = runner->result(DiagCheckID::WebrtcStack);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail.toStdString(), detail.toStdString());
    EXPECT_EQ(row.log.toStdString(), (detail + QStringLiteral("\nready=false")).toStdString());
    EXPECT_TRUE(runner->lastError().endsWith(detail)) << runner->lastError().toStdString();
    const QString line = tableLine(runner->markdownReport(), QStringLiteral("webrtc.stack"));
    EXPECT_TRUE(line.startsWith(QStringLiteral("| webrtc.stack | fail | "))) << line.toStdString();
    EXPECT_TRUE(line.endsWith(QStringLiteral(" | ") + detail + QStringLiteral(" |"))) << line.toStdString();
}

// An override that is never closed would turn the rest of the report's table
// line around, its bars included.
TEST_F(ServiceTextRowTest, BidirectionalControlsReachNoRowNoLastErrorNoKeySummaryAndNoReportAsTheyAre)
{
    keys->openAIKey = QStringLiteral("sk-\u202Eproj-ABCDEFGHIJKLMNOP");
    const std::unique_ptr<DiagRunner> runner =
        failingAgent(QStringLiteral("INFO starting\nERROR \u202Eowt | eno\u202C tail \u2066iso\u2069 done\n"),
                     QStringLiteral("line \u202Bone\u202C\n\u2067two\u2069 \u202Athree\u202D\u2068four\nready=false"));
    await(runner->run(DiagCheckID::WebrtcStack));

    const QString detail = QStringLiteral("Voice agent failed: ERROR ") + kBad + QStringLiteral("owt | eno") + kBad
        + QStringLiteral(" tail ") + kBad + QStringLiteral("iso") + kBad + QStringLiteral(" done");
    const QString log = QStringLiteral("line ") + kBad + QStringLiteral("one") + kBad + QStringLiteral("\n") + kBad
        + QStringLiteral("two") + kBad + QStringLiteral(" ") + kBad + QStringLiteral("three") + kBad + kBad
        + QStringLiteral("four\nready=false");
    const DiagResult row = runner->result(DiagCheckID::WebrtcStack);
    EXPECT_EQ(row.detail.toStdString(), detail.toStdString());
    EXPECT_EQ(row.log.toStdString(), log.toStdString());
    EXPECT_TRUE(runner->lastError().endsWith(detail)) << runner->lastError().toStdString();
    EXPECT_TRUE(
        runner->keySummary().startsWith(QStringLiteral("OpenAI sk-") + kBad + QStringLiteral("pro") + kEllipsis))
        << runner->keySummary().toStdString();

    const QString report = runner->markdownReport();
    const QString line = tableLine(report, QStringLiteral("webrtc.stack"));
    EXPECT_TRUE(line.startsWith(QStringLiteral("| webrtc.stack | fail | "))) << line.toStdString();
    EXPECT_TRUE(line.endsWith(QStringLiteral(" | Voice agent failed: ERROR ") + kBad + QStringLiteral("owt \\| eno")
                              + kBad + QStringLiteral(" tail ") + kBad + QStringLiteral("iso") + kBad
                              + QStringLiteral(" done |")))
        << line.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("\n```\n") + log + QStringLiteral("\n```\n"))) << report.toStdString();
    for (const QString &text : {row.detail, row.log, runner->lastError(), runner->keySummary(), report})
        EXPECT_EQ(bidiControlsIn(text), "") << text.toStdString();
}
