// The real app, installed beside the stand-in gateway, run by keyboard in its
// own window, confined to namespaces of its own: it starts, reuses, recycles
// and stops the stand-in gateway, the test SFU and the stand-in voice agent
// on its fixed ports, and nothing outside the namespaces can be reached.
#include "StandInSession.h"

#include "support/ProcessTable.h"

#include <velk/BuildInfo.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

using namespace velk::test;

namespace {

// The checks that depend on the gateway and the stack, with the text each
// gets when what it needs did not pass.
const std::vector<std::pair<QString, QString>> kStackSkips{
    {QStringLiteral("webrtc.sfu_tcp"), QStringLiteral("Skipped \u2014 webrtc.stack did not pass")},
    {QStringLiteral("webrtc.ready_detail"), QStringLiteral("Skipped \u2014 webrtc.stack did not pass")},
    {QStringLiteral("webrtc.list_rooms"), QStringLiteral("Skipped \u2014 webrtc.sfu_tcp did not pass")},
    {QStringLiteral("webrtc.voice_rest"), QStringLiteral("Skipped \u2014 webrtc.stack did not pass")},
    {QStringLiteral("webrtc.create_verify"), QStringLiteral("Skipped \u2014 webrtc.list_rooms did not pass")},
    {QStringLiteral("webrtc.client_sequence"), QStringLiteral("Skipped \u2014 webrtc.voice_rest did not pass")},
    {QStringLiteral("webrtc.client_join"), QStringLiteral("Skipped \u2014 webrtc.list_rooms did not pass")},
    {QStringLiteral("webrtc.agent_join"), QStringLiteral("Skipped \u2014 webrtc.list_rooms did not pass")},
    {QStringLiteral("webrtc.media_stats"), QStringLiteral("Skipped \u2014 webrtc.list_rooms did not pass")},
    {QStringLiteral("webrtc.text_message"), QStringLiteral("Skipped \u2014 webrtc.agent_join did not pass")},
    {QStringLiteral("avatar.person_start"), QStringLiteral("Skipped \u2014 webrtc.stack did not pass")},
};

std::string str(const QString &text)
{
    return text.toStdString();
}

// What the stand-ins record of their own launches, each as it starts: the
// gateway's launch log (a process id a line), the SFU wrapper's record and
// the voice agent's record. Unlike sampling the processes, these miss no
// launch, however short-lived.
class LaunchRecords {
public:
    void addTo(StandInSession::Options &options) const
    {
        options.environment.insert(QStringLiteral("VELK_STANDIN_LAUNCH_LOG"), gatewayLog());
        options.environment.insert(QStringLiteral("VELK_TEST_SFU_RECORD"), sfuRecord());
        options.environment.insert(QStringLiteral("VELK_STANDIN_AGENT_RECORD"), agentRecord());
    }
    bool valid() const { return m_folder.isValid(); }
    QStringList gatewayLaunches() const
    {
        QFile log(gatewayLog());
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    bool sfuStarted() const { return QFile::exists(sfuRecord()); }
    bool agentStarted() const { return QFile::exists(agentRecord()); }

private:
    QString gatewayLog() const { return m_folder.filePath(QStringLiteral("gateway-launches")); }
    QString sfuRecord() const { return m_folder.filePath(QStringLiteral("sfu-record")); }
    QString agentRecord() const { return m_folder.filePath(QStringLiteral("agent-record.json")); }

    QTemporaryDir m_folder;
};

class EndToEndTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (session && HasFailure()) {
            session->keep();
            ADD_FAILURE() << "session kept in " << str(session->folder()) << "\n" << str(session->scriptOutput());
        }
    }

    const StandInSession &runSession(StandInSession::Options options = {})
    {
        session = StandInSession::run(options);
        return *session;
    }

    // Every run: it finished, every row ended, the app quit on Ctrl+Q, and
    // nothing it started outlived it or still listens.
    static void expectAFinishedRun(const StandInSession &run)
    {
        EXPECT_TRUE(run.scriptSucceeded()) << str(run.scriptOutput());
        EXPECT_EQ(run.appExit(), QStringLiteral("0")) << str(run.appLog().right(4000));
        const auto rows = run.rows();
        EXPECT_EQ(rows.size(), 27) << str(run.report());
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            EXPECT_TRUE(it->status == u"pass" || it->status == u"fail" || it->status == u"skip")
                << str(it.key()) << " ended " << str(it->status);
            EXPECT_FALSE(it->detail.trimmed().isEmpty()) << str(it.key());
        }
        EXPECT_TRUE(run.leftovers().isEmpty()) << str(run.leftovers().join(u'\n'));
        EXPECT_TRUE(run.listenersAfter().isEmpty()) << str(run.listenersAfter().join(u'\n'));
    }

    // No fake key and no access token in the report, the app's output or
    // any file the app and its children wrote, but for the services' own
    // logs of what they printed, which only the user may read.
    static void expectNoSecrets(const StandInSession &run)
    {
        const QMap<QString, QFileDevice::Permissions> logs = run.serviceLogs();
        EXPECT_FALSE(logs.isEmpty());
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        for (auto it = logs.begin(); it != logs.end(); ++it)
            EXPECT_FALSE(it.value() & others) << str(it.key()) << " is readable by others";
        static const QRegularExpression jwt(QStringLiteral("eyJ[A-Za-z0-9_-]{6,}\\.eyJ[A-Za-z0-9_-]{6,}"));
        const QStringList keys = run.fakeKeys();
        ASSERT_EQ(keys.size(), 3);
        QMap<QString, QString> texts = run.homeFiles();
        texts.insert(QStringLiteral("report"), run.report());
        texts.insert(QStringLiteral("app output"), run.appLog());
        for (auto it = texts.begin(); it != texts.end(); ++it) {
            for (const QString &key : keys)
                EXPECT_FALSE(it->contains(key)) << "a key in " << str(it.key());
            EXPECT_FALSE(jwt.match(*it).hasMatch()) << "a token in " << str(it.key());
        }
    }

    static void expectStackSkipped(const QMap<QString, ReportRow> &rows)
    {
        for (const auto &[id, text] : kStackSkips) {
            EXPECT_EQ(rows.value(id).status, u"skip") << str(id);
            EXPECT_EQ(rows.value(id).detail, text) << str(id);
        }
    }

    std::unique_ptr<StandInSession> session;
};

TEST_F(EndToEndTest, RunAllComesOutGreenOnTheStandInStack)
{
    LaunchRecords records;
    ASSERT_TRUE(records.valid());
    StandInSession::Options options;
    records.addTo(options);
    const StandInSession &run = runSession(options);
    expectAFinishedRun(run);
    expectNoSecrets(run);
    const auto rows = run.rows();

    for (const QString &id : kLocalChecks)
        EXPECT_EQ(rows.value(id).status, u"pass") << str(id) << ": " << str(rows.value(id).detail);
    EXPECT_TRUE(rows.value(QStringLiteral("ports.cleanup")).detail.startsWith(u"Cleared ports "))
        << str(rows.value(QStringLiteral("ports.cleanup")).detail);
    EXPECT_TRUE(rows.value(QStringLiteral("webrtc.text_message")).detail.contains(QString::fromUtf8("1201\u21921200")));

    // No outside host in the namespace: the cloud checks say so.
    const std::vector<std::pair<QString, QString>> offline{
        {QStringLiteral("update.host"), QStringLiteral("Host www.velk.ai not found")},
        {QStringLiteral("openai.http"), QStringLiteral("Host api.openai.com not found")},
        {QStringLiteral("openrouter.http"), QStringLiteral("Host openrouter.ai not found")},
        {QStringLiteral("query.basic"), QStringLiteral("Host openrouter.ai not found")},
        {QStringLiteral("voice.ws"), QStringLiteral("Host not found")},
        {QStringLiteral("liveavatar.http"), QStringLiteral("Host api.liveavatar.com not found")},
        {QStringLiteral("liveavatar.start"), QStringLiteral("Host api.liveavatar.com not found")},
    };
    for (const auto &[id, text] : offline) {
        EXPECT_EQ(rows.value(id).status, u"fail") << str(id);
        // On a loaded machine a lookup can still be pending when a request's
        // own time is up.
        EXPECT_TRUE(rows.value(id).detail == text || rows.value(id).detail == u"The request timed out.")
            << str(id) << ": " << str(rows.value(id).detail);
    }
    EXPECT_EQ(rows.value(QStringLiteral("keys.liveavatar")).status, u"pass");
    EXPECT_EQ(rows.value(QStringLiteral("liveavatar.speak_session")).detail,
              QStringLiteral("Skipped \u2014 liveavatar.start did not pass"));
    EXPECT_EQ(rows.value(QStringLiteral("heygen.signaling")).status, u"fail");
    EXPECT_TRUE(rows.value(QStringLiteral("heygen.signaling"))
                    .detail.startsWith(u"Cannot reach webrtc-signaling.heygen.io:443 (DNS"))
        << str(rows.value(QStringLiteral("heygen.signaling")).detail);

    // The app's own supervisors started the stand-ins where they look for
    // the real ones.
    const QString seen = run.seen().join(u'\n');
    const QStringList commands = run.seen();
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [](const QString &command) {
        return command.trimmed().endsWith(u"share/velk-diags/velk-gateway");
    })) << str(seen);
    EXPECT_TRUE(seen.contains(u"velk-gateway voice-agent start")) << str(seen);
    EXPECT_TRUE(seen.contains(u"sfu/main.js --dev")) << str(seen);
    // Their own records of it.
    EXPECT_FALSE(records.gatewayLaunches().isEmpty());
    EXPECT_TRUE(records.sfuStarted());
    EXPECT_TRUE(records.agentStarted());
}

// A gateway whose /health and tool list run to 100 KB and 200 KB: the app
// launches it once, its build check passes on the build number the app gave
// it, and neither the start nor the background route check recycles it.
TEST_F(EndToEndTest, AGatewayWithLongRepliesIsLaunchedOnceAndKeptUntilTheTeardown)
{
    QTemporaryDir launches;
    ASSERT_TRUE(launches.isValid());
    const QString launchLog = launches.filePath(QStringLiteral("launches"));
    StandInSession::Options options;
    // Without the WebRTC switch, nothing recycles the gateway on purpose.
    options.arguments << QStringLiteral("--webrtc-off");
    options.environment.insert(QStringLiteral("VELK_STANDIN_LAUNCH"),
                               QStringLiteral(VELK_E2E_DATA "/long-replies.json"));
    options.environment.insert(QStringLiteral("VELK_STANDIN_LAUNCH_LOG"), launchLog);
    const StandInSession &run = runSession(options);
    expectAFinishedRun(run);
    const auto rows = run.rows();

    const QString build = QString::fromUtf8(velk::buildinfo::version) + u'.'
        + QString::fromUtf8(velk::buildinfo::build);
    EXPECT_EQ(rows.value(QStringLiteral("gateway.start")).status, u"pass")
        << str(rows.value(QStringLiteral("gateway.start")).detail);
    EXPECT_EQ(rows.value(QStringLiteral("gateway.start")).detail,
              QString::fromUtf8("Duvo gateway started on port 8741 \u00b7 data \u2192 Application Support"));
    EXPECT_EQ(rows.value(QStringLiteral("gateway.health")).detail, QStringLiteral("status=ok build=") + build);
    EXPECT_EQ(rows.value(QStringLiteral("database")).status, u"pass")
        << str(rows.value(QStringLiteral("database")).detail);
    EXPECT_TRUE(rows.value(QStringLiteral("ports.cleanup")).detail.startsWith(u"Cleared ports 8741"))
        << str(rows.value(QStringLiteral("ports.cleanup")).detail);

    QFile log(launchLog);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << "the gateway was never launched";
    const QList<QByteArray> pids = log.readAll().trimmed().split('\n');
    EXPECT_EQ(pids.size(), 1) << "launched " << pids.size() << " times";
}

TEST_F(EndToEndTest, WithTheStartSwitchesOffNothingIsStarted)
{
    LaunchRecords records;
    ASSERT_TRUE(records.valid());
    StandInSession::Options options;
    options.arguments << QStringLiteral("--switches-off");
    records.addTo(options);
    const StandInSession &run = runSession(options);
    expectAFinishedRun(run);
    const auto rows = run.rows();

    EXPECT_EQ(rows.value(QStringLiteral("gateway.start")).status, u"fail");
    EXPECT_EQ(rows.value(QStringLiteral("gateway.start")).detail,
              QStringLiteral("Start gateway disabled and /health not OK"));
    for (const char *id : {"gateway.health", "database", "webrtc.stack"})
        EXPECT_EQ(rows.value(QLatin1StringView(id)).detail, QStringLiteral("Skipped \u2014 gateway.start did not pass"))
            << id;
    expectStackSkipped(rows);
    EXPECT_EQ(rows.value(QStringLiteral("ports.cleanup")).status, u"pass");
    // No gateway, SFU or agent was started (the app's own helpers, such as
    // the teardown's port listing, may run).
    EXPECT_TRUE(records.gatewayLaunches().isEmpty())
        << "the gateway was launched, process ids " << str(records.gatewayLaunches().join(u' '));
    EXPECT_FALSE(records.sfuStarted()) << "the SFU was started";
    EXPECT_FALSE(records.agentStarted()) << "the voice agent was started";
}

TEST_F(EndToEndTest, AGatewayKilledMidRunStillEndsEveryRowAndTheTeardownRuns)
{
    StandInSession::Options options;
    options.arguments << QStringLiteral("--kill-gateway-during") << QStringLiteral("webrtc.media_stats");
    const StandInSession &run = runSession(options);
    expectAFinishedRun(run);
    ASSERT_TRUE(run.sessionLog().contains(u"killed gateway")) << str(run.sessionLog());
    const auto rows = run.rows();

    // What follows depends on where the checks were when the gateway went:
    // a session start refused, an agent that lost its jobs, or the agent
    // checks bringing a gateway back. Whatever it was, every row ended with
    // its own detail (above), the run did not hang, and the teardown ran.
    EXPECT_NE(rows.value(QStringLiteral("ports.cleanup")).status, u"skip");
    EXPECT_TRUE(rows.value(QStringLiteral("ports.cleanup")).latencyMs.has_value());
}

TEST_F(EndToEndTest, KeysThatTheGatewayAndTheAgentEchoReachNeitherRowsNorReportNorOutput)
{
    // The gateway echoes the keys in /health and the store replies; the
    // agent prints its environment and exits, so its stderr becomes
    // webrtc.stack's detail. That detail comes only if the gateway's recycle
    // and the agent's start fit the check's own 10 s: the SFU's port is held
    // by a plain listener, so the app starts no SFU of its own, whose start
    // took a third of that time on a busy machine and has no part in this.
    StandInSession::Options options;
    options.arguments << QStringLiteral("--sfu-port-held");
    options.environment = {{QStringLiteral("VELK_STANDIN_ECHO_KEYS"), QStringLiteral("1")},
                           {QStringLiteral("VELK_STANDIN_AGENT_MODE"), QStringLiteral("crash")},
                           {QStringLiteral("VELK_STANDIN_AGENT_CRASH_TEXT"), QStringLiteral("bye")}};
    const StandInSession &run = runSession(options);
    expectAFinishedRun(run);
    expectNoSecrets(run);
    const QStringList keys = run.fakeKeys();
    const QString report = run.report();
    for (const QString &key : keys) {
        for (qsizetype n = 8; n <= key.size(); ++n)
            EXPECT_FALSE(report.contains(key.left(n))) << str(key.left(n));
    }
    // The echoes happened, and arrived masked.
    const auto rows = run.rows();
    EXPECT_TRUE(rows.value(QStringLiteral("gateway.health")).detail.startsWith(u"status=ok build=sk-or-v\u2026"))
        << str(rows.value(QStringLiteral("gateway.health")).detail);
    EXPECT_TRUE(report.contains(QStringLiteral("key=sk-stan\u2026"))) << str(report);
    EXPECT_EQ(rows.value(QStringLiteral("webrtc.stack")).status, u"fail");
    EXPECT_TRUE(rows.value(QStringLiteral("webrtc.stack")).detail.contains(u"OPENAI_API_KEY=sk-stan\u2026"))
        << str(rows.value(QStringLiteral("webrtc.stack")).detail);
}

TEST_F(EndToEndTest, ARunAllEndsAnAgentLookAlikeButNoProgramThatOnlyNamesTheAgent)
{
    // In the app's own PID namespace, beside it: an agent look-alike run as
    // the agent runs, and an editor, a pager and tail naming the agent (the
    // editor and the pager are look-alikes under those names: the real
    // ones need a terminal).
    ASSERT_EQ(qgetenv("VELK_CONFINED"), QByteArray("1")) << "the app's stray-agent clearing runs only confined";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString agentScript = folder.filePath(QStringLiteral("voice_agent.py"));
    const QString agentLog = folder.filePath(QStringLiteral("logs/velk-gateway/voice-agent.log"));
    const QString editor = folder.filePath(QStringLiteral("bin/vim"));
    const QString pager = folder.filePath(QStringLiteral("bin/less"));
    ASSERT_TRUE(QDir().mkpath(folder.filePath(QStringLiteral("bin"))) && QDir().mkpath(QFileInfo(agentLog).path()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELK_LOOKALIKE_AGENT_SCRIPT), agentScript));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELK_LOOKALIKE), editor)
                && QFile::copy(QStringLiteral(VELK_LOOKALIKE), pager));
    QFile log(agentLog);
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.close();

    auto start = [](const QString &program, const QStringList &arguments) {
        auto process = std::make_unique<QProcess>();
        EXPECT_TRUE(startShowingArguments(*process, program, arguments)) << str(program);
        return process;
    };
    const auto agent = start(QStringLiteral("/usr/bin/python3"), {agentScript, QStringLiteral("start")});
    const qint64 agentPid = agent->processId();
    std::vector<std::unique_ptr<QProcess>> bystanders;
    bystanders.push_back(start(editor, {agentScript}));
    bystanders.push_back(start(pager, {agentScript}));
    bystanders.push_back(start(QStringLiteral("tail"), {QStringLiteral("-f"), agentLog}));

    const StandInSession &run = runSession();
    expectAFinishedRun(run);

    EXPECT_TRUE(agent->waitForFinished(5000)) << "the agent look-alike outlived the run";
    // The log of the check that ended it, the stack start's, names it; no
    // other row's log does (the agent the app started itself is no stray).
    const QString line =
        QStringLiteral("sent SIGTERM: /usr/bin/python3 %1 start pid=%2").arg(agentScript).arg(agentPid);
    const QStringList sections = run.report().split(QStringLiteral("\n## "));
    QStringList naming;
    for (const QString &section : sections) {
        if (section.contains(QStringLiteral("sent SIGTERM: ")))
            naming << section.section(QLatin1Char('\n'), 0, 0);
    }
    EXPECT_EQ(naming, QStringList{QStringLiteral("webrtc.stack")}) << str(run.report());
    const QString stackSection = sections.filter(QRegularExpression(QStringLiteral("^webrtc\\.stack\n"))).value(0);
    EXPECT_TRUE(stackSection.split(QLatin1Char('\n')).contains(line)) << str(stackSection);
    for (const auto &process : bystanders) {
        EXPECT_TRUE(processAlive(process->processId()))
            << "the run ended " << str(process->program() + u' ' + process->arguments().join(u' '));
    }
}

struct BadStandIn {
    const char *name;
    QMap<QString, QString> environment;
    QString failing;
    QString detailStart;
};

void PrintTo(const BadStandIn &value, std::ostream *out)
{
    *out << value.name;
}

class BadStandInTest : public EndToEndTest, public ::testing::WithParamInterface<BadStandIn> {};

TEST_P(BadStandInTest, TheRunStillEndsWithEveryRowFinished)
{
    StandInSession::Options options;
    options.environment = GetParam().environment;
    const StandInSession &run = runSession(options);
    expectAFinishedRun(run);
    const auto rows = run.rows();
    const ReportRow failing = rows.value(GetParam().failing);
    EXPECT_EQ(failing.status, u"fail");
    EXPECT_TRUE(failing.detail.startsWith(GetParam().detailStart)) << str(failing.detail);
    // Cut short when its time is up, not when its own loops run out.
    EXPECT_LT(failing.latencyMs.value_or(0), 40'000);
    expectStackSkipped(rows);
}

const QString kHangingHealthPlan = QStringLiteral(VELK_E2E_DATA "/health-hangs.json");

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, BadStandInTest,
    ::testing::Values(BadStandIn{"AgentNeverReady",
                                 {{QStringLiteral("VELK_STANDIN_AGENT_MODE"), QStringLiteral("silent")}},
                                 QStringLiteral("webrtc.stack"),
                                 QStringLiteral("Voice agent worker offline (no recent heartbeat)")},
                      BadStandIn{"SfuExitsAtOnce",
                                 {{QStringLiteral("VELK_TEST_SFU_MODE"), QStringLiteral("bind-error")}},
                                 QStringLiteral("webrtc.stack"),
                                 QStringLiteral("LiveKit SFU exited early: ")},
                      BadStandIn{"GatewayHangsOnHealth",
                                 {{QStringLiteral("VELK_STANDIN_LAUNCH"), kHangingHealthPlan}},
                                 QStringLiteral("gateway.start"),
                                 QStringLiteral("Timed out after 10s")}),
    [](const ::testing::TestParamInfo<BadStandIn> &info) { return std::string(info.param.name); });

} // namespace
