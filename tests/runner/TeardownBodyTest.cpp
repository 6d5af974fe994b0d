// The ports teardown against real listeners on injected ephemeral ports:
// stand-in gateways of this user, a listener of another user, and a look
// with lsof unavailable.
#include "runner/bodies/TeardownBody.h"

#include "app/AppServices.h"
#include "runner/DiagRunner.h"

#include "fixtures/ForeignListener.h"
#include "fixtures/StandInGateway.h"
#include "probes/ProbeService.h"
#include "support/FakeKeys.h"
#include "support/FakeRunnerView.h"
#include "support/IsolatedSupervisors.h"
#include "support/LoopbackEndpoints.h"
#include "support/ProcessTable.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include "common/SecretKeys.h"
#include "services/process/PortListeners.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

class TeardownTest : public ::testing::Test {
protected:
    void SetUp() override { qputenv("VELK_STANDIN_EXIT_WITH_PARENT", "1"); }
    void TearDown() override
    {
        if (voice)
            await(voice->backgroundWork().drained());
        listeners.clear();
        EXPECT_TRUE(noChildrenLeft());
        qunsetenv("VELK_STANDIN_EXIT_WITH_PARENT");
    }

    // A stand-in gateway of this user listening on an ephemeral port.
    quint16 listener()
    {
        listeners.push_back(std::make_unique<StandInGateway>());
        EXPECT_TRUE(listeners.back()->isRunning());
        return listeners.back()->port();
    }

    CheckOutcome run(LocalPorts ports)
    {
        gateway = std::make_unique<LocalGatewayManager>(isolatedGateway(ports.gateway));
        voice = std::make_unique<VoiceWebRTCStackManager>(isolatedVoiceStack(ports));
        CheckContext context{view,          keys,    probes,      *gateway, detached, Endpoints::production(),
                             CancelToken(), updates, AppVersion{}};
        context.voiceStack = voice.get();
        context.ports = ports;
        return await(bodies::portsCleanup(context));
    }

    FakeRunnerView view;
    FakeKeys keys;
    LiveProbes probes{Endpoints::production()};
    DetachedWork detached;
    // Never asked by these bodies.
    SiteUpdateService updates{Endpoints::production()};
    std::unique_ptr<LocalGatewayManager> gateway;
    std::unique_ptr<VoiceWebRTCStackManager> voice;
    std::vector<std::unique_ptr<StandInGateway>> listeners;
};

QString clearBlock(const LocalPorts &p)
{
    return QStringLiteral("  :%1 clear\n  :%2 clear\n  :%3 clear").arg(p.gateway).arg(p.sfu).arg(p.agent);
}

TEST_F(TeardownTest, NothingListening)
{
    const LocalPorts ports{closedLoopbackPort(), closedLoopbackPort(), closedLoopbackPort()};
    const CheckOutcome outcome = run(ports);
    EXPECT_EQ(outcome.status, DiagStatus::Pass);
    EXPECT_EQ(outcome.detail,
              QStringLiteral("Ports %1/%2/%3 clear").arg(ports.gateway).arg(ports.sfu).arg(ports.agent));
    EXPECT_EQ(outcome.log,
              QStringLiteral("before:\n") + clearBlock(ports) + QStringLiteral("\nafter:\n") + clearBlock(ports));
    EXPECT_EQ(voice->lastMessage(), QStringLiteral("WebRTC stack stopped"));
}

TEST_F(TeardownTest, ClearsListenersOfThisUser)
{
    const quint16 a = listener();
    const quint16 b = listener();
    const qint64 pidA = listeners[0]->processId();
    const LocalPorts ports{std::max(a, b), std::min(a, b), closedLoopbackPort()};
    const CheckOutcome outcome = run(ports);
    EXPECT_EQ(outcome.status, DiagStatus::Pass);
    // Ascending, not in the order looked at.
    EXPECT_EQ(outcome.detail, QStringLiteral("Cleared ports %1, %2").arg(std::min(a, b)).arg(std::max(a, b)));
    const QStringList lines = outcome.log.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 8) << outcome.log.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("before:"));
    const QRegularExpression socketLine(QStringLiteral("^  :%1 \\S+ pid=%2 127\\.0\\.0\\.1:%1$").arg(a).arg(pidA));
    EXPECT_TRUE(lines.filter(socketLine).size() == 1) << outcome.log.toStdString();
    EXPECT_EQ(lines[4], QStringLiteral("after:"));
    EXPECT_EQ(lines.mid(5).join(QLatin1Char('\n')), clearBlock(ports));
    EXPECT_FALSE(processAlive(pidA));
}

TEST_F(TeardownTest, ListenerOfAnotherUserIsLeftAndNamed)
{
    const quint16 port = closedLoopbackPort();
    if (!ForeignListener::canSwitchUsers())
        GTEST_SKIP() << "needs root to run a listener as another user";
    ForeignListener foreign(port);
    ASSERT_TRUE(foreign.isRunning()) << foreign.failure().toStdString();
    ASSERT_TRUE(spinUntil([&] { return await(PortListeners::hasListener(port, 200ms)); }, 5s));
    const LocalPorts ports{closedLoopbackPort(), port, closedLoopbackPort()};
    const CheckOutcome outcome = run(ports);
    EXPECT_EQ(outcome.status, DiagStatus::Fail);
    EXPECT_EQ(outcome.detail, QStringLiteral("Still listening on %1").arg(port));
    const QString after = outcome.log.section(QStringLiteral("after:\n"), 1);
    EXPECT_TRUE(after.contains(QStringLiteral(" pid=%1 ").arg(foreign.processId()))) << outcome.log.toStdString();
    // The log says why it is still there; the row keeps its short detail.
    EXPECT_TRUE(outcome.log.split(QLatin1Char('\n'))
                    .contains(QStringLiteral("left alone: velk-gateway pid=%1 on :%2 belongs to another user (uid %3)")
                                  .arg(foreign.processId())
                                  .arg(port)
                                  .arg(ForeignListener::kUid)))
        << outcome.log.toStdString();
    EXPECT_TRUE(processAlive(foreign.processId()));
}

TEST_F(TeardownTest, LsofUnavailableFailsInsteadOfCallingPortsClear)
{
    const QByteArray path = qgetenv("PATH");
    QTemporaryDir empty;
    qputenv("PATH", empty.path().toUtf8());
    const LocalPorts ports{closedLoopbackPort(), closedLoopbackPort(), closedLoopbackPort()};
    const CheckOutcome outcome = run(ports);
    qputenv("PATH", path);
    EXPECT_EQ(outcome.status, DiagStatus::Fail);
    EXPECT_TRUE(outcome.detail.startsWith(QStringLiteral("Could not check ports "))) << outcome.detail.toStdString();
    EXPECT_TRUE(outcome.log.contains(QStringLiteral("  :%1 lsof error: ").arg(ports.gateway)))
        << outcome.log.toStdString();
    EXPECT_FALSE(outcome.log.contains(QStringLiteral("clear")));
}

TEST_F(TeardownTest, AHangingLsofHoldsTheRowNoLongerThanItsTimeLimit)
{
    // An lsof that notes each start and never answers, first on PATH.
    QTemporaryDir tools;
    ASSERT_TRUE(tools.isValid());
    const QString starts = tools.filePath(QStringLiteral("starts"));
    QFile lsof(tools.filePath(QStringLiteral("lsof")));
    ASSERT_TRUE(lsof.open(QIODevice::WriteOnly));
    lsof.write(QStringLiteral("#!/bin/sh\necho started >> '%1'\nexec sleep 600\n").arg(starts).toUtf8());
    lsof.close();
    lsof.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", tools.path().toUtf8() + ':' + path);

    const LocalPorts ports{closedLoopbackPort(), closedLoopbackPort(), closedLoopbackPort()};
    DiagRunnerOptions options;
    options.endpoints = loopbackEndpoints(closedLoopbackPort());
    options.gatewayPort = ports.gateway;
    options.sfuPort = ports.sfu;
    options.agentPort = ports.agent;
    options.services.keys = std::make_shared<FakeKeys>();
    options.services.gateway = std::make_unique<LocalGatewayManager>(isolatedGateway(ports.gateway));
    auto stack = std::make_unique<VoiceWebRTCStackManager>(isolatedVoiceStack(ports));
    VoiceWebRTCStackManager *voiceStack = stack.get();
    options.services.voiceStack = std::move(stack);
    DiagRunner runner(withAppServices(std::move(options)));
    await(runner.run(DiagCheckID::PortsCleanup));
    qputenv("PATH", path);

    const DiagResult row = runner.result(DiagCheckID::PortsCleanup);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, QStringLiteral("Timed out after 10s"));
    ASSERT_TRUE(row.latencyMs.has_value());
    EXPECT_LT(*row.latencyMs, 11000);
    // Two runs used up their own 5 s, the third was killed at the time
    // limit, and none started after it.
    QFile started(starts);
    ASSERT_TRUE(started.open(QIODevice::ReadOnly));
    EXPECT_LE(started.readAll().count('\n'), 3);
    await(voiceStack->backgroundWork().drained());
}

} // namespace

// The same teardown as the app runs it: the product's ports and its patterns
// of stray agents. Only ever inside the test's own namespaces (every test
// runs confined), where it can reach nothing but what this test started;
// the test run's witnesses outside show it reached nothing else.
TEST_F(TeardownTest, ConfinedTheProductsTeardownEndsAgentLookAlikesSparesProgramsNamingTheAgentAndFreesTheProductPorts)
{
    ASSERT_EQ(qgetenv("VELK_CONFINED"), QByteArray("1")) << "uses the product's ports and patterns: runs only confined";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString agentScript = folder.filePath(QStringLiteral("voice_agent.py"));
    const QString capitalScript = folder.filePath(QStringLiteral("Voice_agent.py"));
    const QString bundledAgent = folder.filePath(QStringLiteral("velk-gateway"));
    const QString venvPython = folder.filePath(QStringLiteral(".venv/bin/python"));
    const QString agentLog = folder.filePath(QStringLiteral("logs/velk-gateway/voice-agent.log"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELK_LOOKALIKE_AGENT_SCRIPT), agentScript));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELK_LOOKALIKE_AGENT_SCRIPT), capitalScript));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELK_LOOKALIKE), bundledAgent));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(venvPython).path())
                && QFile::link(QStringLiteral("/usr/bin/python3"), venvPython));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(agentLog).path()));
    QFile log(agentLog);
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.close();
    // An editor and a pager on the agent's script (look-alikes under those
    // names: the real ones need a terminal), and tail on the agent's log.
    const QString editor = folder.filePath(QStringLiteral("bin/vim"));
    const QString pager = folder.filePath(QStringLiteral("bin/less"));
    ASSERT_TRUE(QDir().mkpath(folder.filePath(QStringLiteral("bin"))));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELK_LOOKALIKE), editor)
                && QFile::copy(QStringLiteral(VELK_LOOKALIKE), pager));
    const QList<QPair<QString, QStringList>> decoys{
        {editor, {agentScript}},
        {pager, {capitalScript}},
        {QStringLiteral("tail"), {QStringLiteral("-f"), agentLog}},
    };

    const QList<QPair<QString, QStringList>> lookAlikes{
        {QStringLiteral("/usr/bin/python3"), {agentScript, QStringLiteral("start")}},
        {venvPython, {QStringLiteral("-u"), capitalScript, QStringLiteral("start")}},
        {bundledAgent, {QStringLiteral("voice-agent"), QStringLiteral("start")}},
        {QStringLiteral(VELK_LOOKALIKE), {QStringLiteral("--listen"), QStringLiteral("8741")}},
        {QStringLiteral(VELK_LOOKALIKE), {QStringLiteral("--listen"), QStringLiteral("7880")}},
        {QStringLiteral(VELK_LOOKALIKE), {QStringLiteral("--listen"), QStringLiteral("8081")}},
    };
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const auto &[program, arguments] : lookAlikes) {
        auto process = std::make_unique<QProcess>();
        ASSERT_TRUE(startShowingArguments(*process, program, arguments)) << program.toStdString();
        processes.push_back(std::move(process));
    }
    std::vector<std::unique_ptr<QProcess>> bystanders;
    for (const auto &[program, arguments] : decoys) {
        auto process = std::make_unique<QProcess>();
        ASSERT_TRUE(startShowingArguments(*process, program, arguments)) << program.toStdString();
        bystanders.push_back(std::move(process));
    }
    const LocalPorts ports;
    for (int port : {ports.gateway, ports.sfu, ports.agent})
        ASSERT_TRUE(spinUntil([&] { return await(PortListeners::hasListener(port, 200ms)); }, 5s)) << port;

    LocalGatewayManagerOptions gatewayOptions;
    gatewayOptions.locations = GatewayLocations{};
    VoiceStackOptions voiceOptions;
    voiceOptions.locations = GatewayLocations{};
    voiceOptions.systemBinaryPaths = {};
    voiceOptions.searchPath = QString();
    voiceOptions.brewPaths = {};
    gateway = std::make_unique<LocalGatewayManager>(gatewayOptions);
    voice = std::make_unique<VoiceWebRTCStackManager>(voiceOptions);
    CheckContext context{view,          keys,    probes,      *gateway, detached, Endpoints::production(),
                         CancelToken(), updates, AppVersion{}};
    context.voiceStack = voice.get();
    const CheckOutcome outcome = await(bodies::portsCleanup(context));

    EXPECT_EQ(outcome.status, DiagStatus::Pass);
    EXPECT_EQ(outcome.detail, QStringLiteral("Cleared ports 7880, 8081, 8741"));
    for (const auto &process : processes) {
        EXPECT_TRUE(spinUntil([&] { return process->state() == QProcess::NotRunning; }, 5s))
            << (process->program() + QLatin1Char(' ') + process->arguments().join(QLatin1Char(' '))).toStdString();
    }
    for (const auto &process : bystanders) {
        const qint64 pid = process->processId();
        EXPECT_FALSE(spinUntil([&] { return !processAlive(pid); }, 500ms))
            << "ended a program that only names the agent: "
            << (process->program() + QLatin1Char(' ') + process->arguments().join(QLatin1Char(' '))).toStdString();
    }
}

// The row of the teardown names every stray agent its stop signalled, as the
// runner writes it (held keys masked). Confined, as above: the product's
// patterns reach only what this test started.
TEST(TeardownRow, ConfinedItsLogNamesEveryStrayAgentTheStopSignalled)
{
    ASSERT_EQ(qgetenv("VELK_CONFINED"), QByteArray("1")) << "uses the product's ports and patterns: runs only confined";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString agentScript = folder.filePath(QStringLiteral("voice_agent.py"));
    const QString bundledAgent = folder.filePath(QStringLiteral("velk-gateway"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELK_LOOKALIKE_AGENT_SCRIPT), agentScript));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELK_LOOKALIKE), bundledAgent));
    const QString key = QStringLiteral("sk-proj-Teardown7Row9Names3Agents");

    QProcess python;
    ASSERT_TRUE(startShowingArguments(python, QStringLiteral("/usr/bin/python3"),
                                      {agentScript, QStringLiteral("start"), QStringLiteral("--openai-key=") + key}));
    QProcess bundled;
    ASSERT_TRUE(startShowingArguments(bundled, bundledAgent, {QStringLiteral("voice-agent"), QStringLiteral("start")}));
    const qint64 pythonPid = python.processId();
    const qint64 bundledPid = bundled.processId();

    auto keys = std::make_shared<FakeKeys>();
    keys->openAIKey = key;
    DiagRunnerOptions options;
    options.endpoints = loopbackEndpoints(closedLoopbackPort());
    options.services.keys = keys;
    LocalGatewayManagerOptions gatewayOptions;
    gatewayOptions.locations = GatewayLocations{};
    options.services.gateway = std::make_unique<LocalGatewayManager>(gatewayOptions);
    VoiceStackOptions voiceOptions;
    voiceOptions.locations = GatewayLocations{};
    voiceOptions.systemBinaryPaths = {};
    voiceOptions.searchPath = QString();
    voiceOptions.brewPaths = {};
    voiceOptions.keys = keys;
    auto stack = std::make_unique<VoiceWebRTCStackManager>(voiceOptions);
    VoiceWebRTCStackManager *voiceStack = stack.get();
    options.services.voiceStack = std::move(stack);
    DiagRunner runner(withAppServices(std::move(options)));
    await(runner.run(DiagCheckID::PortsCleanup));

    const DiagResult row = runner.result(DiagCheckID::PortsCleanup);
    EXPECT_EQ(row.status, DiagStatus::Pass) << row.detail.toStdString();
    const QStringList lines = row.log.split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("sent SIGTERM: /usr/bin/python3 %1 start --openai-key=%2 pid=%3")
                                   .arg(agentScript, secretkeys::mask(key))
                                   .arg(pythonPid)))
        << row.log.toStdString();
    EXPECT_TRUE(
        lines.contains(QStringLiteral("sent SIGTERM: %1 voice-agent start pid=%2").arg(bundledAgent).arg(bundledPid)))
        << row.log.toStdString();
    EXPECT_FALSE(row.log.contains(key));
    EXPECT_TRUE(spinUntil([&] { return python.state() == QProcess::NotRunning; }, 5s));
    EXPECT_TRUE(spinUntil([&] { return bundled.state() == QProcess::NotRunning; }, 5s));
    await(voiceStack->backgroundWork().drained());
}
