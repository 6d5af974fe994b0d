#include "support/FakeBodies.h"
#include "support/RunnerTestAccess.h"

#include "runner/DiagRunner.h"
#include "services/secrets/KeySource.h"
#include "support/FakeKeys.h"
#include "support/SecretsTestSupport.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

const QRegularExpression kGeneratedLine(QStringLiteral("^- Generated: (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)$"),
                                        QRegularExpression::MultilineOption);

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override { resetSecretsAndSettings(); }
    void TearDown() override { resetSecretsAndSettings(); }

    static DiagRunnerOptions options(std::vector<QUrl> *opened = nullptr)
    {
        DiagRunnerOptions o;
        o.body = fakeBody(std::make_shared<FakeScript>());
        o.timeoutSecond = 20ms;
        if (opened)
            o.openURL = [opened](const QUrl &url) { opened->push_back(url); };
        return o;
    }

    // The report with its generation time checked and replaced by a marker.
    static QString reportWithoutTime(const DiagRunner &runner)
    {
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        QString report = runner.markdownReport();
        const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
        const QRegularExpressionMatch m = kGeneratedLine.match(report);
        EXPECT_TRUE(m.hasMatch()) << report.toStdString();
        const QDateTime generated = QDateTime::fromString(m.captured(1), Qt::ISODate);
        EXPECT_TRUE(generated.isValid());
        EXPECT_EQ(generated.timeSpec(), Qt::UTC);
        EXPECT_LE(before, generated);
        EXPECT_LE(generated, after);
        report.replace(m.capturedStart(1), m.capturedLength(1), QStringLiteral("<time>"));
        return report;
    }
};

TEST_F(ReportTest, GoldenReportForAFixedState)
{
    writeBytes(secretsPath(), "OPENAI_API_KEY=sk-abcdefgh\nOPENROUTER_API_KEY=0123456789\n");
    DiagRunner runner(withAppServices(options()));
    using A = DiagRunnerTestAccess;
    A::setRow(runner,
              {DiagCheckID::UpdateHost, DiagStatus::Pass, QStringLiteral("Up to date with velk.ai (1.2 (3))"),
               QStringLiteral("running=1.0\nvelk.ai=1.2"), 120});
    A::setRow(runner,
              {DiagCheckID::KeysEnv, DiagStatus::Fail, QStringLiteral("a|b\nc\rd\r\ne"),
               QStringLiteral("keeps | and\nline feeds\n"), 0});
    A::setRow(runner,
              {DiagCheckID::GatewayHealth, DiagStatus::Skip,
               QStringLiteral("Skipped \u2014 gateway.start did not pass"), QString(), 3});
    A::setRow(runner, {DiagCheckID::Database, DiagStatus::Pass, QStringLiteral("ok"), QStringLiteral("   "), 7});
    A::setRow(runner,
              {DiagCheckID::VoiceWS, DiagStatus::Fail, QStringLiteral("bad"),
               QStringLiteral("reply:\n```\ninside\n```\ndone"), 15});

    const QString expected = QStringLiteral(
        "# VELK Diags report\n"
        "\n"
        "- Gateway: `http://127.0.0.1:8741`\n"
        "- Keys: OpenAI sk-abcd\u2026efgh \u00b7 OpenRouter \u2022\u2022\u2022\u2022\u2022\u2022 \u00b7 LiveAvatar missing\n"
        "- Generated: <time>\n"
        "\n"
        "| Check | Status | ms | Detail |\n"
        "|---|---|---:|---|\n"
        "| update.host | pass | 120 | Up to date with velk.ai (1.2 (3)) |\n"
        "| keys.env | fail | 0 | a\\|b c d e |\n"
        "| openai.http | idle | \u2014 | Not run |\n"
        "| openrouter.http | idle | \u2014 | Not run |\n"
        "| gateway.start | idle | \u2014 | Not run |\n"
        "| gateway.health | skip | 3 | Skipped \u2014 gateway.start did not pass |\n"
        "| database | pass | 7 | ok |\n"
        "| query.basic | idle | \u2014 | Not run |\n"
        "| voice.ws | fail | 15 | bad |\n"
        "| keys.liveavatar | idle | \u2014 | Not run |\n"
        "| liveavatar.http | idle | \u2014 | Not run |\n"
        "| liveavatar.start | idle | \u2014 | Not run |\n"
        "| liveavatar.speak_session | idle | \u2014 | Not run |\n"
        "| heygen.signaling | idle | \u2014 | Not run |\n"
        "| webrtc.stack | idle | \u2014 | Not run |\n"
        "| webrtc.sfu_tcp | idle | \u2014 | Not run |\n"
        "| webrtc.ready_detail | idle | \u2014 | Not run |\n"
        "| webrtc.list_rooms | idle | \u2014 | Not run |\n"
        "| webrtc.voice_rest | idle | \u2014 | Not run |\n"
        "| webrtc.create_verify | idle | \u2014 | Not run |\n"
        "| webrtc.client_sequence | idle | \u2014 | Not run |\n"
        "| webrtc.client_join | idle | \u2014 | Not run |\n"
        "| webrtc.agent_join | idle | \u2014 | Not run |\n"
        "| webrtc.media_stats | idle | \u2014 | Not run |\n"
        "| webrtc.text_message | idle | \u2014 | Not run |\n"
        "| avatar.person_start | idle | \u2014 | Not run |\n"
        "| ports.cleanup | idle | \u2014 | Not run |\n"
        "\n"
        "## update.host\n"
        "```\n"
        "running=1.0\n"
        "velk.ai=1.2\n"
        "```\n"
        "\n"
        "## keys.env\n"
        "```\n"
        "keeps | and\n"
        "line feeds\n"
        "\n"
        "```\n"
        "\n"
        "## database\n"
        "```\n"
        "   \n"
        "```\n"
        "\n"
        "## voice.ws\n"
        "````\n"
        "reply:\n"
        "```\n"
        "inside\n"
        "```\n"
        "done\n"
        "````\n");
    EXPECT_EQ(reportWithoutTime(runner).toStdString(), expected.toStdString());
}

TEST_F(ReportTest, BeforeAnyRunEveryRowIsIdleAndTheTextEndsAfterTheTable)
{
    DiagRunner runner(withAppServices(options()));
    const QString report = reportWithoutTime(runner);
    EXPECT_EQ(runner.keySummary(),
              QStringLiteral("OpenAI missing \u00b7 OpenRouter missing \u00b7 LiveAvatar missing"));
    EXPECT_TRUE(report.endsWith(QStringLiteral("| ports.cleanup | idle | \u2014 | Not run |\n")))
        << report.toStdString();
    EXPECT_FALSE(report.contains(QStringLiteral("\n## ")));
    EXPECT_EQ(report.count(QStringLiteral(" | idle | \u2014 | Not run |\n")), kCheckCount);
}

TEST_F(ReportTest, ARunningRowShowsItsRunningState)
{
    auto script = std::make_shared<FakeScript>();
    (*script)[DiagCheckID::QueryBasic].delay = 10s; // ended by the check's timeout
    DiagRunnerOptions o = options();
    o.body = fakeBody(script);
    DiagRunner runner(withAppServices(std::move(o)));
    QCoro::Task<void> run = runner.run(DiagCheckID::QueryBasic);
    ASSERT_TRUE(spinUntil([&] { return runner.result(DiagCheckID::QueryBasic).status == DiagStatus::Running; }));
    EXPECT_TRUE(
        runner.markdownReport().contains(QStringLiteral("\n| query.basic | running | \u2014 | Running\u2026 |\n")));
    await(std::move(run));
    EXPECT_TRUE(runner.markdownReport().contains(QStringLiteral("\n| query.basic | fail | ")));
}

TEST_F(ReportTest, EscapesCellsButKeepsLogsAsTheyAre)
{
    DiagRunner runner(withAppServices(options()));
    const std::vector<std::pair<QString, QString>> cells{
        {QStringLiteral("a|b"), QStringLiteral("a\\|b")},
        {QStringLiteral("one\ntwo"), QStringLiteral("one two")},
        {QStringLiteral("one\rtwo"), QStringLiteral("one two")},
        {QStringLiteral("one\r\ntwo"), QStringLiteral("one two")},
        {QStringLiteral("||\n\n"), QStringLiteral("\\|\\|  ")},
        {QStringLiteral("`code` *stays*"), QStringLiteral("`code` *stays*")},
    };
    for (const auto &[detail, cell] : cells) {
        DiagRunnerTestAccess::setRow(runner, {DiagCheckID::Database, DiagStatus::Fail, detail, detail, 1});
        const QString report = runner.markdownReport();
        EXPECT_TRUE(report.contains(QStringLiteral("\n| database | fail | 1 | ") + cell + QStringLiteral(" |\n")))
            << detail.toStdString() << "\n"
            << report.toStdString();
        EXPECT_TRUE(report.contains(QStringLiteral("\n## database\n```\n") + detail + QStringLiteral("\n```\n")));
    }
}

TEST_F(ReportTest, ALogWithFencesStaysInOneBlock)
{
    DiagRunner runner(withAppServices(options()));
    const QString log = QStringLiteral("before\n```\nin a fence\n`````\nafter ``` ticks");
    DiagRunnerTestAccess::setRow(runner, {DiagCheckID::Database, DiagStatus::Pass, QStringLiteral("ok"), log, 2});
    DiagRunnerTestAccess::setRow(runner,
                                 {DiagCheckID::QueryBasic, DiagStatus::Pass, QStringLiteral("ok"),
                                  QStringLiteral("plain"), 2});
    const QString report = runner.markdownReport();
    EXPECT_TRUE(report.endsWith(QStringLiteral("\n\n## database\n``````\n") + log
                                + QStringLiteral("\n``````\n\n## query.basic\n```\nplain\n```\n")))
        << report.toStdString();
}

TEST_F(ReportTest, TokensAndQueriesNeverReachTheReport)
{
    DiagRunner runner(withAppServices(options()));
    DiagRunnerTestAccess::setRow(
        runner,
        {DiagCheckID::LiveAvatarHTTP, DiagStatus::Pass,
         QStringLiteral("token {\"session_token\": \"SECRET-ONE\"} from wss://h.example/v1?access_token=SECRET-TWO"),
         QStringLiteral("POST https://api.example/v1/sessions/token?key=SECRET-THREE \u2192 200\n"
                        "{\"data\":{\"token\":\"SECRET\\\"FOUR\",\"max_tokens\":16,\"id\":\"visible\"}}\n"
                        "{\"refreshToken\":\"SECRET-FIVE-cut-off"),
         40});
    const QString report = runner.markdownReport();
    EXPECT_FALSE(report.contains(QStringLiteral("SECRET"))) << report.toStdString();
    EXPECT_TRUE(report.contains(
        QStringLiteral("| token {\"session_token\": \"<redacted 10 chars>\"} from wss://h.example/v1?\u2026 |")))
        << report.toStdString();
    EXPECT_TRUE(report.contains(
        QStringLiteral("POST https://api.example/v1/sessions/token?\u2026 \u2192 200\n"
                       "{\"data\":{\"token\":\"<redacted 11 chars>\",\"max_tokens\":16,\"id\":\"visible\"}}\n"
                       "{\"refreshToken\":\"<redacted 19 chars>\n")))
        << report.toStdString();
}

TEST_F(ReportTest, NoHeldKeyReachesARowOrTheReportNotEvenCut)
{
    auto keys = std::make_shared<FakeKeys>();
    keys->openAIKey = QStringLiteral("sk-proj-ABCDEFGHIJKLMNOP");
    keys->openRouterKey = QStringLiteral("sk-or-v1-0123456789abcdef");
    keys->heyGenKey = QStringLiteral("401"); // too short to be searched
    DiagRunnerOptions o = options();
    o.services.keys = keys;
    DiagRunner runner(withAppServices(std::move(o)));
    using A = DiagRunnerTestAccess;
    const QString ell = QStringLiteral("\u2026");

    // A gateway that echoes the key in its build, a store reply cut inside
    // a key, an agent that prints its environment.
    A::setRow(runner,
              {DiagCheckID::GatewayHealth, DiagStatus::Pass,
               QStringLiteral("status=ok build=sk-or-v1-0123456789abcdef"),
               QStringLiteral("{\"status\":\"ok\",\"build\":\"sk-or-v1-0123456789abcdef\"}"), 3});
    A::setRow(runner,
              {DiagCheckID::Database, DiagStatus::Fail, QStringLiteral("HTTP 401 key sk-or-v1-0123") + ell,
               QStringLiteral("{\"key\":\"sk-or-v1-012"), 4});
    A::setRow(runner,
              {DiagCheckID::WebrtcStack, DiagStatus::Fail,
               QStringLiteral("Voice agent failed: OPENAI_API_KEY=sk-proj-ABCDEFGHIJKLMNOP"),
               QStringLiteral("Voice agent failed: OPENAI_API_KEY=sk-proj-ABCDEFGHIJ\nready=false"), 5});

    EXPECT_EQ(runner.result(DiagCheckID::GatewayHealth).detail,
              QStringLiteral("status=ok build=sk-or-v") + ell + QStringLiteral("cdef"));
    EXPECT_EQ(runner.result(DiagCheckID::Database).detail, QStringLiteral("HTTP 401 key sk-or-v") + ell);
    EXPECT_EQ(runner.result(DiagCheckID::Database).log, QStringLiteral("{\"key\":\"sk-or-v") + ell);
    EXPECT_EQ(runner.result(DiagCheckID::WebrtcStack).log,
              QStringLiteral("Voice agent failed: OPENAI_API_KEY=sk-proj") + ell + QStringLiteral("\nready=false"));

    // A reply that splits the key over two lines, and one that quotes only a
    // middle piece of it.
    A::setRow(runner,
              {DiagCheckID::OpenaiHTTP, DiagStatus::Fail, QStringLiteral("HTTP 401 key 'proj-ABCDEFGHIJK' invalid"),
               QStringLiteral("{\"error\":\"key sk-proj-AB\nCDEFGHIJKLMNOP rejected\"}"), 6});
    EXPECT_EQ(runner.result(DiagCheckID::OpenaiHTTP).detail,
              QStringLiteral("HTTP 401 key '\u2022\u2022\u2022\u2022\u2022\u2022' invalid"));
    EXPECT_EQ(runner.result(DiagCheckID::OpenaiHTTP).log,
              QStringLiteral("{\"error\":\"key sk-proj") + ell
                  + QStringLiteral("\n\u2022\u2022\u2022\u2022\u2022\u2022 rejected\"}"));

    // Keys that came to be held after a row was written are masked in the report.
    A::setRow(runner,
              {DiagCheckID::VoiceWS, DiagStatus::Fail, QStringLiteral("echo hg-avatar-key-0001"), QString(), 1});
    keys->heyGenKey = QStringLiteral("hg-avatar-key-0001");
    const QString report = runner.markdownReport();
    for (const QString &key : {*keys->openAIKey, *keys->openRouterKey, *keys->heyGenKey}) {
        for (qsizetype n = 8; n <= key.size(); ++n)
            EXPECT_FALSE(report.contains(key.left(n))) << key.left(n).toStdString() << "\n" << report.toStdString();
        for (qsizetype at = 0; at + 12 <= key.size(); ++at)
            EXPECT_FALSE(report.contains(key.mid(at, 12))) << key.mid(at, 12).toStdString();
    }
    EXPECT_TRUE(report.contains(QStringLiteral("| HTTP 401 key sk-or-v") + ell + QStringLiteral(" |")));
}

TEST_F(ReportTest, ASecretsFileThatCannotBeReadSaysSoInTheSummary)
{
    auto keys = std::make_shared<FakeKeys>();
    keys->error = QStringLiteral("Cannot read /x/.env: it is a FIFO, not a regular file");
    DiagRunnerOptions o = options();
    o.services.keys = keys;
    DiagRunner runner(withAppServices(std::move(o)));
    EXPECT_EQ(runner.keySummary(),
              QStringLiteral("OpenAI missing \u00b7 OpenRouter missing \u00b7 LiveAvatar missing \u00b7 ")
                  + keys->error);
}

TEST_F(ReportTest, AFIFOAtTheSecretsPathNeitherHangsTheRunnerNorHidesWhy)
{
    // The runner reads the keys when it is made, before the window shows.
    ASSERT_EQ(::mkfifo(QFile::encodeName(secretsPath()).constData(), 0600), 0);
    DiagRunner runner(withAppServices(options()));
    EXPECT_TRUE(runner.keySummary().startsWith(
        QStringLiteral("OpenAI missing \u00b7 OpenRouter missing \u00b7 LiveAvatar missing \u00b7 Cannot read ")))
        << runner.keySummary().toStdString();
    EXPECT_TRUE(runner.keySummary().endsWith(QStringLiteral("it is a FIFO, not a regular file")))
        << runner.keySummary().toStdString();
    EXPECT_TRUE(runner.markdownReport().contains(QStringLiteral("it is a FIFO, not a regular file")));
}

TEST_F(ReportTest, KeySummaryShowsEachKeyOnItsOwnAndChangesOnlyWhenRefreshed)
{
    writeBytes(secretsPath(), "HEYGEN_API_KEY=hg-0123456789abcdef\n");
    // The app's one store: what it saves, the next refresh shows.
    auto store = std::make_shared<MCPEnvStore>();
    DiagRunnerOptions o = options();
    o.services.keys = std::make_shared<SecretsFileKeys>(store);
    DiagRunner runner(withAppServices(std::move(o)));
    EXPECT_EQ(runner.keySummary(),
              QStringLiteral("OpenAI missing \u00b7 OpenRouter missing \u00b7 LiveAvatar hg-0123\u2026cdef"));

    QSignalSpy changed(&runner, &DiagRunner::keySummaryChanged);
    ASSERT_TRUE(store->saveValue(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("short")));
    {
        QSettings settings = appSettings();
        settings.setValue(QStringLiteral("velk.openRouterAPIKey"), QStringLiteral("sk-or-legacy-key\n"));
    }
    EXPECT_TRUE(runner.keySummary().startsWith(QStringLiteral("OpenAI missing")));
    EXPECT_TRUE(runner.markdownReport().contains(QStringLiteral("\n- Keys: OpenAI missing \u00b7")));

    runner.refreshKeySummary();
    EXPECT_EQ(changed.count(), 1);
    const QString summary = QStringLiteral(
        "OpenAI \u2022\u2022\u2022\u2022\u2022\u2022 \u00b7 OpenRouter sk-or-l\u2026-key \u00b7 LiveAvatar hg-0123\u2026cdef");
    EXPECT_EQ(runner.keySummary(), summary);
    EXPECT_EQ(changed.first().first().toString(), summary);
    // Refreshing moved the legacy key into the file.
    EXPECT_TRUE(readBytes(secretsPath()).contains("OPENROUTER_API_KEY=sk-or-legacy-key\n"));
    EXPECT_FALSE(appSettings().contains(QStringLiteral("velk.openRouterAPIKey")));
    EXPECT_TRUE(runner.markdownReport().contains(QStringLiteral("\n- Keys: ") + summary + QLatin1Char('\n')));
}

TEST_F(ReportTest, OpenAvailableUpdateOpensTheOfferOrTheDownloadsPage)
{
    std::vector<QUrl> opened;
    DiagRunner production(withAppServices(options(&opened)));
    production.openAvailableUpdate();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.back(), QUrl(QStringLiteral("https://velk.ai/downloads/")));

    DiagRunnerTestAccess::setAvailableUpdate(production, QStringLiteral("1.3 (4)"),
                                             QUrl(QStringLiteral("https://velk.ai/releases/1.3")));
    production.openAvailableUpdate();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened.back(), QUrl(QStringLiteral("https://velk.ai/releases/1.3")));

    DiagRunnerOptions o = options(&opened);
    o.endpoints.downloadSite = QUrl(QStringLiteral("http://127.0.0.1:18080/some/path?x=1"));
    DiagRunner local(withAppServices(std::move(o)));
    local.openAvailableUpdate();
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened.back(), QUrl(QStringLiteral("https://127.0.0.1:18080/downloads/")));
    EXPECT_EQ(local.availableUpdateURL(), std::nullopt);
}

} // namespace
