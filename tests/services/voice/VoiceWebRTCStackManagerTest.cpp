// The voice stack supervisor with real child processes on ephemeral ports:
// the stand-in gateway started by the test, the test SFU behind its
// livekit-server wrapper in the app's resource folder, and the stand-in
// voice agent as the bundled gateway's agent mode.
#include "services/voice/VoiceWebRTCStackManager.h"

#include "support/SecretsTestSupport.h"

#include "fixtures/GatewayInstall.h"
#include "fixtures/StandInGateway.h"
#include "services/process/PortListeners.h"
#include "services/process/ServiceLog.h"
#include "support/EventLoopChecker.h"
#include "support/FakeKeys.h"
#include "support/ProcessTable.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

// Runs the voice stack manager through starts, recycles and stops, and judges it by its messages,
// its published status, the gateway's request list and the operating system's process table. The
// fixture lays out a temporary installation, picks free ports and steers the child programs
// through environment variables, which must be set before the child that reads them starts. A test
// usually starts the gateway, makes a manager on its port, awaits a step and compares the outcome.
// Tests with several cases finish one manager before making the next, because the cases share
// ports and record files.
const QString kOpenAIKey = QStringLiteral("sk-test-voice");

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// A file that is missing, unreadable or not a JSON object gives an empty object, so callers check
// for emptiness before they trust single fields.
QJsonObject readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The worker the agent forked, a child that keeps its command line, once it
// shows; 0 when none shows within 10 s.
qint64 forkedWorkerOf(qint64 agent)
{
    // Read once, before the wait. If the agent is already gone the list is empty, no child can
    // match, and the result is 0 after the full wait.
    const QStringList arguments = processArguments(agent);
    qint64 worker = 0;
    // The return value is not needed, because worker is still 0 when the time runs out.
    spinUntil(
        [&] {
            for (const qint64 child : childrenOf(agent)) {
                // The equal command line is what tells a forked worker from another child that the
                // agent may have started. The check for emptiness keeps two unreadable processes
                // from counting as equal.
                if (!arguments.isEmpty() && processArguments(child) == arguments)
                    worker = child;
            }
            return worker != 0;
        },
        10s);
    return worker;
}

// "arg=<word>" lines and the environment as the SFU wrapper wrote them.
struct SfuRecord {
    QStringList arguments;
    QMap<QString, QString> environment;
};

// No value means the file could not be opened, which is different from a record without lines.
std::optional<SfuRecord> readSfuRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    SfuRecord record;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QString text = QString::fromUtf8(line);
        // This prefix is tested first because such a line also contains an equals sign and would
        // otherwise be stored as a variable called arg. So "arg=--dev" adds "--dev", while "A=b=c"
        // splits at its first sign into A and "b=c". Lines without a sign, or with nothing before
        // it, are dropped.
        if (text.startsWith(QStringLiteral("arg=")))
            record.arguments << text.mid(4);
        else if (const qsizetype eq = text.indexOf(QLatin1Char('=')); eq > 0)
            record.environment.insert(text.left(eq), text.mid(eq + 1));
    }
    return record;
}

// Common ground of the tests: one installation, one SFU port and one agent port per test, and at
// most one manager at a time. googletest builds a new fixture for each test, so nothing in the
// fields carries over, but the process environment and the settings do and are cleaned by hand.
class VoiceStackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Secrets and settings outlive a single fixture, so they are reset both here and at the
        // end.
        resetSecretsAndSettings();
        ASSERT_TRUE(install.isValid());
        install.installBundled(install.plan(QStringLiteral("healthy")));
        // Nothing listens on these ports when they are picked. The manager, the gateway and the
        // SFU must all be told the same number, which is why it is kept in the fixture.
        sfuPort = closedLoopbackPort();
        agentPort = closedLoopbackPort();
        // The SFU wrapper, found first in the resource folder.
        const QString wrapper = QStringLiteral(VELK_FIXTURES_DIR) + QStringLiteral("/sfu/livekit-server");
        // The exec replaces the shell, so the process id the manager holds is that of the wrapper,
        // and signals sent to it do not stop at a shell in between. "$@" passes the arguments on
        // unchanged.
        writeScript(install.resourceFolder() + QStringLiteral("/livekit-server"),
                    QStringLiteral("#!/bin/sh\nexec '%1' \"$@\"\n").arg(wrapper));
        sfuRecord = install.path() + QStringLiteral("/sfu-record.txt");
        agentRecord = install.path() + QStringLiteral("/agent-record.json");
        // These go into the environment of this process, and the children started later inherit
        // them.
        setEnv("VELK_TEST_SFU_PORT", QString::number(sfuPort));
        setEnv("VELK_TEST_NODE", QStringLiteral(VELK_TEST_NODE_EXECUTABLE));
        setEnv("VELK_TEST_SFU_RECORD", sfuRecord);
        setEnv("VELK_TEST_SFU_REQUIRE_DEV", QStringLiteral("1"));
        setEnv("VELK_STANDIN_AGENT_RECORD", agentRecord);
        // The parent's own value that the SFU must not inherit.
        setEnv("LIVEKIT_LOG_LEVEL", QStringLiteral("debug"));
        setEnv("VELK_STANDIN_EXIT_WITH_PARENT", QStringLiteral("1"));
    }

    // Runs after the test body, also when an assertion ended it early, so it may not assume that a
    // manager or a gateway exists.
    void TearDown() override
    {
        // What the manager said and when, for a run that failed.
        if (HasFailure())
            std::cerr << "messages:\n  " << timeline.join(QStringLiteral("\n  ")).toStdString() << '\n';
        // The order matters: the children are stopped, then work still under way is drained, and
        // only then is the manager destroyed. It is null here when the test made none or already
        // finished its last one.
        if (manager) {
            await(manager->stop(false));
            await(manager->backgroundWork().drained());
            manager.reset();
        }
        // The gateway goes after the manager, since a stop still posts the offline notice to it.
        gateway.reset();
        // By now the local processes of the test body are gone too, so a child that is left points
        // to a process nobody ended.
        EXPECT_TRUE(noChildrenLeft()) << "children left: " << ownChildren().size();
        // The variables are removed, not set back to an earlier value. A name set twice is listed
        // twice, which does no harm.
        for (const QByteArray &name : m_setEnv)
            qunsetenv(name.constData());
        resetSecretsAndSettings();
    }

    // Sets a variable for this process and remembers its name for TearDown. It has no effect on
    // children that are already running.
    void setEnv(const char *name, const QString &value)
    {
        qputenv(name, value.toUtf8());
        m_setEnv << QByteArray(name);
    }

    // Replaces whatever the file held. A failed assertion leaves only this helper, and the calling
    // test goes on with the failure recorded.
    static void writeScript(const QString &path, const QString &content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content.toUtf8());
        // Closing flushes the text, so the script is complete on disk before anything can run it.
        file.close();
        // A file created by a plain write is not executable, and the launch would be refused
        // without this.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Callers go on even if the assertion here fails, since it ends only this method. Variables
    // meant for the gateway must be set before this call.
    void startGateway()
    {
        StandInGatewayOptions options;
        // Points the gateway at the port on which the manager will start the SFU, so the
        // reachability it reports concerns the same server.
        options.config = QJsonObject{{QStringLiteral("livekitUrl"), QStringLiteral("ws://127.0.0.1:%1").arg(sfuPort)}};
        options.environment.insert(QStringLiteral("OPENAI_API_KEY"), kOpenAIKey);
        gateway = std::make_unique<StandInGateway>(options);
        ASSERT_TRUE(gateway->isRunning()) << gateway->error().toStdString();
    }

    // Builds a manager that sees only this test's ports, folders and programs. The returned
    // reference is valid until finishManager() or the next call, which replaces the manager.
    VoiceWebRTCStackManager &makeManager(quint16 gatewayPort,
                                         const std::function<void(VoiceStackOptions &)> &adjust = {})
    {
        VoiceStackOptions options;
        options.gatewayPort = gatewayPort;
        options.sfuPort = sfuPort;
        options.agentPort = agentPort;
        options.locations = GatewayLocations{install.resourceFolder(), QString(), QString()};
        options.appSupportDir = install.path() + QStringLiteral("/support");
        // With no system paths, no search path and no brew, a livekit-server installed on the
        // machine cannot be picked up in place of the test's wrapper.
        options.systemBinaryPaths = {};
        options.searchPath = QString();
        options.brewPaths = {};
        // Only this test's agents: the bundled executable's agent mode under its temporary folder.
        options.agentKillPatterns = {QRegularExpression::escape(install.bundledFolder())
                                     + QStringLiteral(".*voice-agent")};
        keys = std::make_shared<FakeKeys>();
        // The blanks around the key are deliberate: the agent's environment is later expected to
        // hold "hg-key" without them.
        keys->heyGenKey = QStringLiteral("  hg-key \n");
        options.keys = keys;
        // Runs last so that a test can override any default set above. An empty function is
        // skipped.
        if (adjust)
            adjust(options);
        // The messages start afresh with each manager, so a test can compare the whole list. The
        // timeline keeps growing and so covers all managers of the test when a failure is printed.
        messages.clear();
        manager = std::make_unique<VoiceWebRTCStackManager>(std::move(options));
        // Times in the timeline count from the making of the latest manager, so they jump back to
        // near zero when a test makes another.
        clock.start();
        // The manager is also the context object, which ties the connection to its lifetime. It is
        // made before any step runs, so the first message is caught.
        QObject::connect(manager.get(), &VoiceWebRTCStackManager::lastMessageChanged, manager.get(),
                         [this](const QString &message) {
                             messages << message;
                             timeline << QStringLiteral("%1 ms %2").arg(clock.elapsed()).arg(message);
                         });
        return *manager;
    }

    // Ends the manager's children and forgets it, for a test that makes several.
    void finishManager()
    {
        // The next manager uses the same ports, so the children of this one have to be gone first.
        // The order is the one TearDown uses, and the reset pointer tells TearDown that nothing is
        // left to stop.
        await(manager->stop(false));
        await(manager->backgroundWork().drained());
        manager.reset();
    }

    // A plain TCP listener on the SFU port in a child process of this test.
    std::unique_ptr<QProcess> sfuPortHolder()
    {
        // It must be another process because the manager frees a port by ending its holder; a
        // listener inside the test would make the test itself the target.
        auto holder = std::make_unique<QProcess>();
        holder->start(StandInGateway::executablePath(),
                      {QStringLiteral("--mode"), QStringLiteral("silentTcp"), QStringLiteral("--port"),
                       QString::number(sfuPort)});
        EXPECT_TRUE(holder->waitForStarted());
        // A started process is not yet a listening one. The port is asked again and again, up to
        // 200 ms each time, until it answers or 5 s have passed.
        EXPECT_TRUE(spinUntil([&] { return await(PortListeners::hasListener(sfuPort, 200ms)); }, 5s));
        return holder;
    }

    // A script that the system refuses to start: its interpreter does not exist.
    static void writeUnstartable(const QString &path)
    {
        // Removing the old file first means that a link at this path is replaced and its target
        // stays untouched.
        QFile::remove(path);
        // The script exists and is executable, yet the system answers "No such file or directory",
        // because that reason refers to the interpreter named in the first line.
        writeScript(path, QStringLiteral("#!/nonexistent/velk-interpreter\n"));
    }

    GatewayInstall install;
    quint16 sfuPort = 0;
    quint16 agentPort = 0;
    QString sfuRecord;
    QString agentRecord;
    // Null until startGateway() is called. Tests of a missing gateway leave it so.
    std::unique_ptr<StandInGateway> gateway;
    // Shared with the manager through its options, so the key store lives as long as either side
    // needs it.
    std::shared_ptr<FakeKeys> keys;
    // Holds the manager under test; makeManager() fills it and finishManager() empties it.
    std::unique_ptr<VoiceWebRTCStackManager> manager;
    // Message texts of the current manager only, in the order they were announced. Tests search it
    // for steps that lastMessage() no longer shows.
    QStringList messages;
    // The same messages with their times, across all managers of the test, printed only on
    // failure.
    QStringList timeline;
    QElapsedTimer clock;

private:
    // Names to remove in TearDown, which keeps one test's child modes from leaking into the next.
    QList<QByteArray> m_setEnv;
};

TEST_F(VoiceStackTest, BlankKeyFailsBeforeAnyRequest)
{
    startGateway();
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    // Spaces, a line break and a tab count as no key at all, so the key is judged after trimming.
    EXPECT_FALSE(await(voice.ensureStack(QStringLiteral(" \n\t "), 8)));
    EXPECT_EQ(voice.lastMessage(), QStringLiteral("OpenAI API key not configured"));
    EXPECT_EQ(voice.readyStatus(), VoiceReadyStatus::failure(QStringLiteral("OpenAI API key not configured")));
    // The gateway is running, so an empty request list shows that the key is checked before even
    // the health check.
    EXPECT_TRUE(gateway->requests().isEmpty());
    EXPECT_EQ(voice.sfuProcessId(), 0);

    // A recycle with a blank key leaves the status alone and kills nothing.
    const VoiceReadyStatus before = voice.readyStatus();
    // Unlike the start above, a refused recycle changes the message but does not publish a
    // failure; the status is compared with the one from before.
    EXPECT_FALSE(await(voice.recycleAgent(QStringLiteral("   "), 8)));
    EXPECT_EQ(voice.lastMessage(), QStringLiteral("OpenAI API key not configured"));
    EXPECT_EQ(voice.readyStatus(), before);
    EXPECT_TRUE(gateway->requests().isEmpty());
}

TEST_F(VoiceStackTest, GatewayDownFailsWithinItsHealthBound)
{
    VoiceWebRTCStackManager &voice = makeManager(closedLoopbackPort());
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(await(voice.ensureStack(kOpenAIKey, 8)));
    // Far below the 8 s handed in: a gateway that is down is noticed by the health check and does
    // not use up the whole deadline.
    EXPECT_LT(timer.elapsed(), 2500);
    EXPECT_EQ(voice.lastMessage(), QStringLiteral("Duvo gateway is not running"));
    EXPECT_EQ(voice.readyStatus().summary(), QStringLiteral("Duvo gateway is not running"));
    // The whole list is compared, so no SFU or agent step may be announced in between.
    EXPECT_EQ(messages, (QStringList{text("Starting WebRTC\u2026"), QStringLiteral("Duvo gateway is not running")}));
    EXPECT_EQ(voice.sfuProcessId(), 0);
    EXPECT_EQ(voice.agentProcessId(), 0);
}

TEST_F(VoiceStackTest, StartsTheStackWithTheirEnvironmentsAndStopsIt)
{
    // Written before the manager runs, under the organisation and application names the product
    // reads. The blanks around both ids must not reach the agent.
    QSettings settings(QStringLiteral("VELK"), QStringLiteral("VELK Diags"));
    settings.setValue(QStringLiteral("velk.voice.liveAvatarId"), QStringLiteral("  avatar-7 "));
    settings.setValue(QStringLiteral("velk.voice.liveAvatarVoiceId"), QStringLiteral("\tvoice-9\n"));
    settings.sync();
    startGateway();
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());

    // Made before the awaited step, because it can only notice a blocked event loop while it
    // exists.
    EventLoopChecker loop;
    // The key goes in with blanks around it, while the agent's environment below must hold it
    // trimmed. The generous 20 s cover real process starts.
    ASSERT_TRUE(await(voice.ensureStack(QStringLiteral("  ") + kOpenAIKey + QStringLiteral("\n"), 20)))
        << voice.lastMessage().toStdString() << " / " << messages.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(loop.keptTurning());
    EXPECT_EQ(voice.lastMessage(), QStringLiteral("WebRTC gateway ready"));
    EXPECT_TRUE(voice.isManaging());
    EXPECT_TRUE(voice.readyStatus().ready);
    for (const QString &step :
         {text("Starting WebRTC\u2026"), text("Starting LiveKit SFU\u2026"), QStringLiteral("LiveKit SFU started"),
          text("Starting voice agent\u2026"), QStringLiteral("Voice agent ready")})
        EXPECT_TRUE(messages.contains(step)) << step.toStdString();

    const auto sfu = readSfuRecord(sfuRecord);
    ASSERT_TRUE(sfu);
    // The whole list is compared, so an extra argument would fail here as well.
    EXPECT_EQ(sfu->arguments, QStringList{QStringLiteral("--dev")});
    // SetUp gave this process the value "debug"; the SFU must see the manager's own value.
    EXPECT_EQ(sfu->environment.value(QStringLiteral("LIVEKIT_LOG_LEVEL")), QStringLiteral("info"));

    const QJsonObject agent = readJson(agentRecord);
    ASSERT_FALSE(agent.isEmpty());
    EXPECT_EQ(agent.value(QStringLiteral("argv")).toArray(),
              (QJsonArray{QStringLiteral("voice-agent"), QStringLiteral("start")}));
    // The temporary folder may be reached through a link, so both sides are resolved before they
    // are compared.
    EXPECT_EQ(QDir(agent.value(QStringLiteral("cwd")).toString()).canonicalPath(),
              QDir(install.bundledFolder()).canonicalPath());
    const QJsonObject env = agent.value(QStringLiteral("env")).toObject();
    const QString gatewayPort = QString::number(gateway->port());
    // Only these names are checked; the agent may inherit others. The one HeyGen key must appear
    // under two names, and the gateway's port appears both inside an address and alone.
    const std::map<QString, QString> expected{
        {QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1")},
        {QStringLiteral("LIVEKIT_URL"), QStringLiteral("ws://127.0.0.1:%1").arg(sfuPort)},
        {QStringLiteral("LIVEKIT_API_KEY"), QStringLiteral("devkey")},
        {QStringLiteral("LIVEKIT_API_SECRET"), QStringLiteral("secret")},
        {QStringLiteral("OPENAI_API_KEY"), kOpenAIKey},
        {QStringLiteral("VELK_GATEWAY_URL"), QStringLiteral("http://127.0.0.1:") + gatewayPort},
        {QStringLiteral("VELK_PORT"), gatewayPort},
        {QStringLiteral("HEYGEN_API_KEY"), QStringLiteral("hg-key")},
        {QStringLiteral("LIVEAVATAR_API_KEY"), QStringLiteral("hg-key")},
        {QStringLiteral("LIVEAVATAR_AVATAR_ID"), QStringLiteral("avatar-7")},
        {QStringLiteral("LIVEAVATAR_VOICE_ID"), QStringLiteral("voice-9")},
        // Inherited from this process.
        {QStringLiteral("VELK_TEST_SFU_PORT"), QString::number(sfuPort)},
    };
    for (const auto &[name, value] : expected)
        EXPECT_EQ(env.value(name).toString(), value) << name.toStdString();

    // Ready again at once: one health check, one readiness fetch, one connect.
    gateway->clearRequests();
    ASSERT_TRUE(await(voice.ensureStack(kOpenAIKey, 8)));
    // A stack that is already up must cost no relaunch and no repeated polling, and either would
    // raise this count.
    EXPECT_EQ(gateway->requests().size(), 2);

    // Both ids are taken before the stop, since the manager lets go of its processes there and the
    // last check still needs them.
    const qint64 sfuPid = voice.sfuProcessId();
    const qint64 agentPid = voice.agentProcessId();
    gateway->clearRequests();
    // With true the stop announces itself as the message below; with false it leaves the message
    // alone, as a later test expects.
    await(voice.stop(true));
    EXPECT_EQ(voice.lastMessage(), QStringLiteral("WebRTC stack stopped"));
    EXPECT_FALSE(voice.isManaging());
    EXPECT_EQ(voice.readyStatus(), VoiceReadyStatus::empty());
    const auto offline = gateway->requests(QStringLiteral("POST"), QStringLiteral("/voice/agent/offline"));
    // Exactly one notice: the gateway is told once that the agent is gone, with an empty JSON
    // object as the body.
    ASSERT_EQ(offline.size(), 1);
    EXPECT_EQ(offline.first().value(QStringLiteral("body")).toString(), QStringLiteral("{}"));
    // Checked apart from the process ids, because a surviving child of the server could still hold
    // the port.
    EXPECT_FALSE(await(PortListeners::hasListener(sfuPort, 500ms)));
    EXPECT_TRUE(spinUntil([&] { return !processAlive(sfuPid) && !processAlive(agentPid); }, 5s));
}

TEST_F(VoiceStackTest, SfuThatCannotBindExitsEarlyWithItsStderrLine)
{
    // The wrapper passes this mode on to the test server, which then fails as if its port were
    // taken.
    setEnv("VELK_TEST_SFU_MODE", QStringLiteral("bind-error"));
    startGateway();
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    EXPECT_FALSE(await(voice.ensureStack(kOpenAIKey, 8)));
    // The message joins a fixed prefix with the line the server wrote to standard error, the port
    // included.
    const QString expected = QStringLiteral(
                                 "LiveKit SFU exited early: ERROR could not start server: listen tcp 127.0.0.1:%1: "
                                 "bind: address already in use")
                                 .arg(sfuPort);
    EXPECT_EQ(voice.lastMessage(), expected);
    EXPECT_EQ(voice.readyStatus(), VoiceReadyStatus::failure(expected));
    // A process that has ended is no longer held, so a later stop has no stale id to signal.
    EXPECT_EQ(voice.sfuProcessId(), 0);
}

TEST_F(VoiceStackTest, MissingServerNamesTheFetchScriptAndInstall)
{
    // The other places to look are empty in makeManager(), so removing this one file leaves no
    // server to find.
    QFile::remove(install.resourceFolder() + QStringLiteral("/livekit-server"));
    startGateway();
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    EXPECT_FALSE(await(voice.ensureStack(kOpenAIKey, 8)));
    EXPECT_TRUE(messages.contains(text("Fetching livekit-server\u2026")));
    EXPECT_EQ(voice.lastMessage(),
              text("livekit-server not found \u2014 run scripts/fetch-livekit-server.sh or brew install livekit"));
}

TEST_F(VoiceStackTest, CrashingAgentReportsItsStderrLine)
{
    setEnv("VELK_STANDIN_AGENT_MODE", QStringLiteral("crash"));
    // Must be set before the agent starts, as it is the text the agent writes when it crashes.
    setEnv("VELK_STANDIN_AGENT_CRASH_TEXT", QStringLiteral("ModuleNotFoundError: No module named 'livekit'"));
    startGateway();
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    EXPECT_FALSE(await(voice.ensureStack(kOpenAIKey, 15)));
    // The quoted line follows a fixed prefix, and agentFailureHint() below returns the same line
    // without the prefix.
    EXPECT_EQ(voice.lastMessage(),
              QStringLiteral("Voice agent failed: ModuleNotFoundError: No module named 'livekit'"));
    EXPECT_EQ(voice.readyStatus().detail, voice.lastMessage());
    EXPECT_EQ(voice.agentProcessId(), 0);
    EXPECT_EQ(voice.agentFailureHint(), QStringLiteral("ModuleNotFoundError: No module named 'livekit'"));
}

TEST_F(VoiceStackTest, AgentWithOnlyNoiseExitsEarly)
{
    // This agent writes output but nothing that counts as an error line, so there is nothing to
    // quote and the general text is used.
    setEnv("VELK_STANDIN_AGENT_MODE", QStringLiteral("noise-exit"));
    startGateway();
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    EXPECT_FALSE(await(voice.ensureStack(kOpenAIKey, 15)));
    EXPECT_EQ(voice.lastMessage(), QStringLiteral("Voice agent exited early"));
}

// The marker keeps a log that cannot be opened apart from one that is empty, and it shows up in
// the failure output.
QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// A real service writes its access lines to standard output. The SFU server
// and the agent fail with their error on standard error and then write such
// a line, one that reads like an error, to standard output: the failure text
// quotes the error, and the log file holds standard error alone.
TEST_F(VoiceStackTest, FailuresQuoteStandardErrorNeverTheAccessLinesOnStandardOutput)
{
    // It contains both "500" and "Error", so a search for error lines would choose it if standard
    // output were read as well.
    const QString access = QStringLiteral(
        "INFO:     127.0.0.1:51234 - \"GET /health HTTP/1.1\" 500 Internal Server Error");
    setEnv("VELK_STANDIN_STDOUT_TEXT", access);
    setEnv("VELK_STANDIN_AGENT_CRASH_TEXT", QStringLiteral("ModuleNotFoundError: No module named 'livekit'"));
    startGateway();
    struct Case {
        const char *name;
        const char *variable;
        QString mode;
        const char *logName;
        QString expected;
    };
    // The port is known only at run time, so this part of the expected text is put together here.
    const QString bindLine = QStringLiteral(
                                 "ERROR could not start server: listen tcp 127.0.0.1:%1: bind: address already in use")
                                 .arg(sfuPort);
    const std::vector<Case> cases{
        {"the SFU server", "VELK_TEST_SFU_MODE", QStringLiteral("bind-error"), ServiceLog::kSfu,
         QStringLiteral("LiveKit SFU exited early: ") + bindLine},
        {"the voice agent", "VELK_STANDIN_AGENT_MODE", QStringLiteral("crash"), ServiceLog::kAgent,
         QStringLiteral("Voice agent failed: ModuleNotFoundError: No module named 'livekit'")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The SFU mode has to be removed again at the end of its round. Otherwise the server would
        // fail in the second round too, and the agent would not be reached.
        setEnv(c.variable, c.mode);
        VoiceWebRTCStackManager &voice = makeManager(gateway->port());
        EXPECT_FALSE(await(voice.ensureStack(kOpenAIKey, 15)));
        EXPECT_EQ(voice.lastMessage().toStdString(), c.expected.toStdString());
        const QByteArray log = fileContents(ServiceLog::path(QLatin1String(c.logName)));
        // Everything after the first ": " is the quoted line. "Voice agent failed:
        // ModuleNotFoundError: No module named 'livekit'" leaves the text from
        // "ModuleNotFoundError" on, which must stand in the log file itself.
        EXPECT_TRUE(log.contains(c.expected.section(QStringLiteral(": "), 1).toUtf8())) << log.toStdString();
        EXPECT_FALSE(log.contains("GET /health")) << log.toStdString();
        finishManager();
        // TearDown removes the name once more, which has no effect.
        qunsetenv(c.variable);
    }
}

// Where the cache folder lies is the user's business: a link to another
// folder is followed, and the logs are written there. Where no log file can
// be made at all (the cache path is a regular file, which stops root too),
// the agent's standard error is still read, its failure line quoted, and the
// log of the step says so in one line, naming the folder and the reason.
TEST_F(VoiceStackTest, TheAgentsFailureLineIsQuotedWhereverTheCacheFolderIs)
{
    setEnv("VELK_STANDIN_AGENT_MODE", QStringLiteral("crash"));
    setEnv("VELK_STANDIN_AGENT_CRASH_TEXT", QStringLiteral("ModuleNotFoundError: No module named 'livekit'"));
    startGateway();
    const QByteArray originalCache = qgetenv("XDG_CACHE_HOME");
    // The guard also runs when an assertion leaves the test early, so later tests do not write
    // into a folder that is about to vanish.
    const auto restoreCache = qScopeGuard([&] { qputenv("XDG_CACHE_HOME", originalCache); });
    const QString otherDisk = install.path() + QStringLiteral("/other-disk/cache");
    ASSERT_TRUE(QDir().mkpath(otherDisk));
    const QString linked = install.path() + QStringLiteral("/linked-cache");
    ASSERT_TRUE(QFile::link(otherDisk, linked));
    const QString fileInTheWay = install.path() + QStringLiteral("/cache-is-a-file");
    {
        // An empty regular file is enough: no folder can be created beneath it. The inner block
        // closes it before it is used.
        QFile file(fileInTheWay);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    struct Case {
        const char *name;
        QString cache;
        bool logFile;
    };
    for (const Case &c : {Case{"the cache folder a link to another folder", linked, true},
                          Case{"the cache path a regular file", fileInTheWay, false}}) {
        SCOPED_TRACE(c.name);
        qputenv("XDG_CACHE_HOME", QFile::encodeName(c.cache));
        VoiceWebRTCStackManager &voice = makeManager(gateway->port());
        // Collects the lines the step writes, so they can be read back after the step is over.
        const StepLog log = StepLog::gathering();
        EXPECT_FALSE(await(voice.ensureStack(kOpenAIKey, 15, CancelToken(), log)));
        EXPECT_EQ(voice.lastMessage().toStdString(),
                  "Voice agent failed: ModuleNotFoundError: No module named 'livekit'");
        // Empty when the log files could be made; otherwise it holds the notices in the order of
        // the launches.
        const QStringList noLogFile = log.lines().filter(QStringLiteral("log file"));
        if (c.logFile) {
            EXPECT_EQ(noLogFile, QStringList());
            // Read through the real folder, not the link, which proves that the link was followed.
            EXPECT_TRUE(fileContents(otherDisk + QStringLiteral("/VELK/logs/voice-agent.log"))
                            .contains("ModuleNotFoundError: No module named 'livekit'"));
        } else {
            // One line for the SFU server's, one for the agent's.
            ASSERT_EQ(noLogFile.size(), 2) << noLogFile.join(QLatin1Char('\n')).toStdString();
            EXPECT_TRUE(noLogFile.at(1).contains(QStringLiteral("voice-agent.log"))) << noLogFile.at(1).toStdString();
            EXPECT_TRUE(noLogFile.at(1).contains(fileInTheWay + QStringLiteral("/VELK/logs")))
                << noLogFile.at(1).toStdString();
            // The system gives this reason when a part of the path is a regular file.
            EXPECT_TRUE(noLogFile.at(1).contains(QStringLiteral("Not a directory"))) << noLogFile.at(1).toStdString();
        }
        finishManager();
    }
}

TEST_F(VoiceStackTest, SilentAgentIsOfflineAtTheDeadlineAndKeepsRunning)
{
    setEnv("VELK_STANDIN_AGENT_MODE", QStringLiteral("silent"));
    startGateway();
    // An SFU the gateway reaches, reused at once, so the deadline spans the
    // agent's start and wait only: the test SFU alone took 7.5 to 15 s to
    // start on a machine at load 60, longer than the whole deadline.
    QTcpServer sfu;
    // The server never accepts a connection in code; listening is enough for a connect to succeed.
    ASSERT_TRUE(sfu.listen(QHostAddress::LocalHost, sfuPort));
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    // The agent runs but sends no heartbeat, so the wait uses up its 6 s and then fails.
    EXPECT_FALSE(await(voice.ensureStack(kOpenAIKey, 6)));
    EXPECT_TRUE(messages.contains(QStringLiteral("LiveKit SFU already running"))) << messages.join('\n').toStdString();
    EXPECT_EQ(voice.lastMessage(), QStringLiteral("Voice agent worker offline (no recent heartbeat)"));
    // Missing heartbeats are not taken as a reason to end the agent. It stays held, so the stop in
    // TearDown still ends it.
    EXPECT_NE(voice.agentProcessId(), 0);
    EXPECT_TRUE(processAlive(voice.agentProcessId()));
}

TEST_F(VoiceStackTest, SfuThatIgnoresTermIsStillEndedByStop)
{
    // The server must then be ended by something stronger than SIGTERM, which a process cannot
    // ignore.
    setEnv("VELK_TEST_SFU_MODE", QStringLiteral("ignore-term"));
    startGateway();
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    ASSERT_TRUE(await(voice.ensureStack(kOpenAIKey, 20))) << voice.lastMessage().toStdString();
    // Read while the server is still held; the manager may have dropped the id after the stop.
    const qint64 sfuPid = voice.sfuProcessId();
    EventLoopChecker loop;
    QElapsedTimer timer;
    timer.start();
    await(voice.stop(true));
    // Leaves room for a grace period followed by the kill, but not for a stop that waits on the
    // server without limit.
    EXPECT_LT(timer.elapsed(), 6000);
    // Waiting out the grace period must not block the event loop.
    EXPECT_TRUE(loop.keptTurning());
    EXPECT_TRUE(spinUntil([&] { return !processAlive(sfuPid); }, 5s));
    EXPECT_FALSE(await(PortListeners::hasListener(sfuPort, 500ms)));
}

TEST_F(VoiceStackTest, StrayAgentsAreClearedBeforeALaunch)
{
    startGateway();
    // An agent started by someone else from the same installation.
    QProcess stray;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The copy changes the environment of the stray only, so the agent launched by the manager
    // still behaves normally.
    env.insert(QStringLiteral("VELK_STANDIN_AGENT_MODE"), QStringLiteral("silent"));
    // A record file of its own keeps the stray from writing over the one that belongs to the
    // manager's agent.
    env.insert(QStringLiteral("VELK_STANDIN_AGENT_RECORD"), install.path() + QStringLiteral("/stray.json"));
    env.insert(QStringLiteral("VELK_GATEWAY_URL"), gateway->baseURL());
    env.insert(QStringLiteral("LIVEKIT_URL"), QStringLiteral("ws://127.0.0.1:%1").arg(sfuPort));
    env.insert(QStringLiteral("LIVEKIT_API_KEY"), QStringLiteral("devkey"));
    env.insert(QStringLiteral("LIVEKIT_API_SECRET"), QStringLiteral("secret"));
    stray.setProcessEnvironment(env);
    // It starts from the bundled folder with the agent mode as its argument, so its command line
    // fits the pattern set in makeManager().
    ASSERT_TRUE(startShowingArguments(stray, install.bundledFolder() + QStringLiteral("/velk-gateway"),
                                      {QStringLiteral("voice-agent"), QStringLiteral("start")}));
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    ASSERT_TRUE(await(voice.ensureStack(kOpenAIKey, 20))) << voice.lastMessage().toStdString();
    const qint64 strayPid = stray.processId();
    EXPECT_TRUE(spinUntil([&] { return !processAlive(strayPid); }, 5s));
    EXPECT_NE(voice.agentProcessId(), strayPid);
}

TEST_F(VoiceStackTest, SlowSfuIsLeftRunningWhenTheDeadlineComesFirst)
{
    setEnv("VELK_TEST_SFU_MODE", QStringLiteral("slow-start"));
    // The server listens after 4 s, while the deadline below is 1 s, so the wait is bound to end
    // first.
    setEnv("VELK_TEST_SFU_DELAY_MS", QStringLiteral("4000"));
    startGateway();
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(await(voice.ensureStack(kOpenAIKey, 1)));
    // More than the 1 s deadline, to allow for the health check and process start, but less than
    // the server's 4 s delay.
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_EQ(voice.lastMessage(), QStringLiteral("LiveKit SFU did not become reachable"));
    EXPECT_EQ(voice.readyStatus().detail, voice.lastMessage());
    // Still held, so a stop ends it.
    EXPECT_NE(voice.sfuProcessId(), 0);
    EXPECT_TRUE(processAlive(voice.sfuProcessId()));
}

TEST_F(VoiceStackTest, ListenerTheGatewayReachesIsReused)
{
    // Any listener on the SFU port that the gateway reports reachable, here one of this test.
    QTcpServer other;
    // It belongs to the test process, so a manager that tried to clear the port would hit the test
    // itself. Reuse has to be decided first.
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, sfuPort));
    startGateway();
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    ASSERT_TRUE(await(voice.ensureStack(kOpenAIKey, 20))) << voice.lastMessage().toStdString();
    EXPECT_TRUE(messages.contains(QStringLiteral("LiveKit SFU already running")));
    EXPECT_FALSE(messages.contains(text("Starting LiveKit SFU…")));
    // No id, because the manager did not start this listener and so has nothing of its own to
    // stop.
    EXPECT_EQ(voice.sfuProcessId(), 0);
    // The wrapper writes this record when it runs, so its absence shows that no server was started
    // at all.
    EXPECT_FALSE(QFile::exists(sfuRecord));
}

TEST_F(VoiceStackTest, StopWithNothingHeldStillFreesThePortsAndCallsOffline)
{
    startGateway();
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    // A listener of this user on the agent port, in a child process.
    QProcess holder;
    // A child process again, since whoever holds the port is going to be ended.
    holder.start(StandInGateway::executablePath(), {QStringLiteral("--port"), QString::number(agentPort)});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(spinUntil([&] { return await(PortListeners::hasListener(agentPort, 200ms)); }, 5s));
    const qint64 holderPid = holder.processId();
    // No stack was ever started, so the port has to be freed by looking up its listener and not by
    // an id the manager holds.
    await(voice.stop(false));
    EXPECT_TRUE(spinUntil([&] { return !processAlive(holderPid); }, 3s));
    // The quiet form of the stop writes no message, and this manager had none before.
    EXPECT_EQ(voice.lastMessage(), QString());
    // The notice is sent even though no agent was held, since the gateway may still count one as
    // online.
    EXPECT_EQ(gateway->requests(QStringLiteral("POST"), QStringLiteral("/voice/agent/offline")).size(), 1);
}

// The gateway's readiness as the test sets it: the SFU reached and the agent
// online, but never ready as a whole.
QJsonObject neverReady(const QString &detail)
{
    // Every step counts as done and only ready is false, so a start gets past the SFU and the
    // agent and waits for the last flag until its deadline.
    QJsonObject ready{{QStringLiteral("gateway"), true},           {QStringLiteral("livekit_configured"), true},
                      {QStringLiteral("livekit_reachable"), true}, {QStringLiteral("openai_configured"), true},
                      {QStringLiteral("agent_ready"), true},       {QStringLiteral("ready"), false}};
    // The key is left out when there is no text, so the decoder sees a missing detail and not an
    // empty one.
    if (!detail.isEmpty())
        ready.insert(QStringLiteral("detail"), detail);
    // The reply body sits under "json", the form setRoute() is given for a JSON answer.
    return QJsonObject{{QStringLiteral("json"), ready}};
}

TEST_F(VoiceStackTest, AListenerTheGatewayCannotReachIsReplacedAndTheUnreachedSfuIsReported)
{
    startGateway();
    // The answer is fixed, so the gateway goes on denying reachability even after a working server
    // has taken the port.
    ASSERT_TRUE(gateway->setRoute(QStringLiteral("GET /voice/ready"),
                                  QJsonObject{{QStringLiteral("json"),
                                               QJsonObject{{QStringLiteral("livekit_configured"), true},
                                                           {QStringLiteral("livekit_reachable"), false}}}}));
    // Started before the manager, so the port is already taken when the stack looks at it.
    const std::unique_ptr<QProcess> holder = sfuPortHolder();
    const qint64 holderPid = holder->processId();
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());

    EXPECT_FALSE(await(voice.ensureStack(kOpenAIKey, 8)));
    const QString expected = text("LiveKit SFU up but gateway cannot reach it \u2014 recycling keys");
    EXPECT_EQ(voice.lastMessage(), expected);
    EXPECT_EQ(voice.readyStatus(), VoiceReadyStatus::failure(expected));
    const QStringList order{text("Replacing LiveKit listener on port %1\u2026").arg(sfuPort),
                            text("Starting LiveKit SFU\u2026"), text("Waiting for gateway LiveKit\u2026"), expected};
    // Each step is searched for after the place of the one before: with a hit at 2, the next
    // search begins at 3. Starting from -1 makes the first search begin at 0.
    qsizetype at = -1;
    for (const QString &step : order) {
        const qsizetype next = messages.indexOf(step, at + 1);
        EXPECT_GT(next, at) << step.toStdString() << " in " << messages.join(QStringLiteral(" | ")).toStdString();
        // A missing step gives -1, and the maximum then keeps the last good place, so the
        // remaining steps are still judged properly.
        at = std::max(at, next);
    }
    // The old listener has to be gone, or the new server could not take the port.
    EXPECT_TRUE(spinUntil([&] { return !processAlive(holderPid); }, 3s));
    // The new SFU is left running, held for the stop.
    EXPECT_NE(voice.sfuProcessId(), 0);
    EXPECT_TRUE(processAlive(voice.sfuProcessId()));
}

TEST_F(VoiceStackTest, ADeadlinePassedBeforeTheSfuLaunchLaunchesNothing)
{
    startGateway();
    // With reachability denied, neither round can reuse a listener, so both must come to the
    // launch.
    ASSERT_TRUE(gateway->setRoute(QStringLiteral("GET /voice/ready"),
                                  QJsonObject{{QStringLiteral("json"),
                                               QJsonObject{{QStringLiteral("livekit_reachable"), false}}}}));
    for (const bool listenerFirst : {false, true}) {
        SCOPED_TRACE(listenerFirst ? "an unreached listener first" : "nothing listening");
        // Stays null in the round without a listener, and the check further down relies on that.
        std::unique_ptr<QProcess> holder;
        if (listenerFirst)
            holder = sfuPortHolder();
        // No time at all: the deadline is over as soon as it is set.
        VoiceWebRTCStackManager &voice = makeManager(gateway->port(),
                                                     [](VoiceStackOptions &options) { options.bounds.second = 0ms; });
        EXPECT_FALSE(await(voice.ensureStack(kOpenAIKey, 8)));
        // Eight units of 0 ms make a deadline of 0, so the check just before the launch always
        // finds it over.
        EXPECT_EQ(voice.lastMessage(), QStringLiteral("LiveKit SFU start timed out"));
        EXPECT_EQ(voice.readyStatus(), VoiceReadyStatus::failure(QStringLiteral("LiveKit SFU start timed out")));
        // The holder is replaced before the deadline is looked at, so the message appears in
        // exactly the round that has a holder.
        EXPECT_EQ(messages.contains(text("Replacing LiveKit listener on port %1\u2026").arg(sfuPort)), listenerFirst);
        if (holder) {
            // Asks the QProcess and not the process table; its state changes once the event loop
            // has seen the child end.
            EXPECT_TRUE(spinUntil([&] { return holder->state() == QProcess::NotRunning; }, 3s));
        }
        EXPECT_EQ(voice.sfuProcessId(), 0);
        // No record means that the wrapper never ran, which is more than the id above can show.
        EXPECT_FALSE(QFile::exists(sfuRecord));
        finishManager();
    }
}

TEST_F(VoiceStackTest, AnSfuTheSystemRefusesToStartNamesTheReason)
{
    // Takes the place of the wrapper that SetUp wrote, and stays for the rest of this test.
    writeUnstartable(install.resourceFolder() + QStringLiteral("/livekit-server"));
    startGateway();
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    EXPECT_FALSE(await(voice.ensureStack(kOpenAIKey, 8)));
    // The file itself was found, so this is the launch error and not the message for a missing
    // server.
    const QString expected = QStringLiteral("Failed to start LiveKit: No such file or directory");
    EXPECT_EQ(voice.lastMessage(), expected);
    EXPECT_EQ(voice.readyStatus(), VoiceReadyStatus::failure(expected));
    EXPECT_EQ(voice.sfuProcessId(), 0);
}

TEST_F(VoiceStackTest, AgentStepsThatCannotLaunchNameTheirCause)
{
    // An SFU the gateway reaches, reused at once, so only the agent step decides.
    QTcpServer sfu;
    ASSERT_TRUE(sfu.listen(QHostAddress::LocalHost, sfuPort));
    startGateway();
    struct Case {
        const char *name;
        std::function<void(VoiceStackOptions &)> adjust;
        std::function<void()> prepare;
        QString message;
    };
    // The order matters: the last case overwrites the bundled gateway program for the rest of the
    // test, so a case after it could not start an agent. Each row changes one thing, through the
    // options or on disk.
    const Case cases[] = {
        {"the deadline passed before the launch",
         [](VoiceStackOptions &options) { options.bounds.second = 0ms; },
         {},
         QStringLiteral("Voice agent start timed out")},
        {"neither a bundled gateway nor a checkout",
         [](VoiceStackOptions &options) { options.locations = GatewayLocations{}; },
         {},
         QStringLiteral("Voice agent not found (gateway bundle or services/velk-api)")},
        {"the system refuses to start the bundled gateway",
         {},
         [this] { writeUnstartable(install.bundledFolder() + QStringLiteral("/velk-gateway")); },
         QStringLiteral("Failed to start voice agent: No such file or directory")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty function means that the case needs no change on disk.
        if (c.prepare)
            c.prepare();
        VoiceWebRTCStackManager &voice = makeManager(gateway->port(), c.adjust);
        EXPECT_FALSE(await(voice.ensureStack(kOpenAIKey, 8)));
        // Shows that the SFU step passed, so the failure below comes from the agent step.
        EXPECT_TRUE(messages.contains(QStringLiteral("LiveKit SFU already running")));
        EXPECT_EQ(voice.lastMessage(), c.message);
        EXPECT_EQ(voice.readyStatus(), VoiceReadyStatus::failure(c.message));
        EXPECT_EQ(voice.agentProcessId(), 0);
        // The agent writes this file when it runs. The check holds for every row only because no
        // case gets an agent started.
        EXPECT_FALSE(QFile::exists(agentRecord));
        finishManager();
    }
}

TEST_F(VoiceStackTest, AStackNeverReadyEndsWithTheGatewaysDetailOrItsOwnText)
{
    // The SFU is reached and the agent online, but the gateway never says ready.
    QTcpServer sfu;
    ASSERT_TRUE(sfu.listen(QHostAddress::LocalHost, sfuPort));
    startGateway();
    struct Case {
        bool recycle;
        QString detail;
        QString message;
    };
    const QString rejected = QStringLiteral("Realtime session refused by OpenAI");
    // Each way of starting is tried with and without a detail. The detail wins where there is one;
    // otherwise the fallback text depends on whether it was a start or a recycle.
    const Case cases[] = {
        {false, QString(), QStringLiteral("WebRTC stack not ready")},
        {false, rejected, rejected},
        {true, QString(), QStringLiteral("Voice agent recycle timed out")},
        {true, rejected, rejected},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.recycle ? "recycle, detail \"" : "start, detail \"") + c.detail.toStdString() + "\"");
        // Set before the manager is made, so all of its fetches see this answer.
        ASSERT_TRUE(gateway->setRoute(QStringLiteral("GET /voice/ready"), neverReady(c.detail)));
        VoiceWebRTCStackManager &voice = makeManager(gateway->port());
        // Two seconds are enough, because the SFU is reused and the gateway reports the agent
        // ready at the first look.
        const bool ready = c.recycle ? await(voice.recycleAgent(kOpenAIKey, 2))
                                     : await(voice.ensureStack(kOpenAIKey, 2));
        EXPECT_FALSE(ready);
        // The agent step must have passed, or the final text would come from an earlier failure.
        EXPECT_TRUE(messages.contains(QStringLiteral("Voice agent ready")))
            << messages.join(QStringLiteral(" | ")).toStdString();
        EXPECT_EQ(voice.lastMessage(), c.message);
        // The gateway's last answer stays published.
        EXPECT_FALSE(voice.readyStatus().ready);
        EXPECT_TRUE(voice.readyStatus().agentReady);
        // Other failures publish their own message as the detail. Here the fallback text appears
        // only in lastMessage(), and a missing detail stays missing.
        EXPECT_EQ(voice.readyStatus().detail, c.detail);
        // A stack that never became ready does not count as managed, even though its agent was
        // launched.
        EXPECT_FALSE(voice.isManaging());
        finishManager();
    }
}

TEST_F(VoiceStackTest, ARecycleReplacesTheAgentAndKeepsTheSfu)
{
    startGateway();
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    ASSERT_TRUE(await(voice.ensureStack(kOpenAIKey, 20))) << voice.lastMessage().toStdString();
    // Both ids are kept from before the recycle: the server's must stay the same and the agent's
    // must change.
    const qint64 sfuPid = voice.sfuProcessId();
    const qint64 firstAgent = voice.agentProcessId();
    ASSERT_NE(firstAgent, 0);
    // Requests and messages from the start are dropped, so the counts and the first message below
    // belong to the recycle alone.
    gateway->clearRequests();
    messages.clear();

    ASSERT_TRUE(await(voice.recycleAgent(QStringLiteral(" ") + kOpenAIKey + QStringLiteral("\n"), 20)))
        << voice.lastMessage().toStdString() << " / " << messages.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(voice.lastMessage(), QStringLiteral("Voice agent recycled"));
    EXPECT_TRUE(voice.isManaging());
    EXPECT_TRUE(voice.readyStatus().ready);
    EXPECT_EQ(messages.value(0), text("Recycling voice agent\u2026"));
    EXPECT_TRUE(messages.contains(QStringLiteral("LiveKit SFU already running")));
    EXPECT_TRUE(messages.contains(QStringLiteral("Voice agent ready")));
    // The old agent is reported offline once, so its last heartbeat cannot pass for the new
    // agent's.
    EXPECT_EQ(gateway->requests(QStringLiteral("POST"), QStringLiteral("/voice/agent/offline")).size(), 1);
    EXPECT_EQ(voice.sfuProcessId(), sfuPid);
    EXPECT_NE(voice.agentProcessId(), 0);
    // A new id alone would not prove that the old agent is gone, so its end is checked separately.
    EXPECT_NE(voice.agentProcessId(), firstAgent);
    EXPECT_TRUE(spinUntil([&] { return !processAlive(firstAgent); }, 5s));
}

// Each step that clears stray agents names every process it signalled in
// the log it is handed: the agent start (within ensureStack), the recycle
// and the stop.
TEST_F(VoiceStackTest, EveryStepThatClearsStrayAgentsNamesThemInItsLog)
{
    startGateway();
    // A token nobody cancels, passed only because the log comes after it in the argument list.
    const CancelToken never;
    using Step = std::function<void(VoiceWebRTCStackManager &, StepLog)>;
    // Each step gets a manager and a log and drops its result, since only the lines it wrote are
    // compared.
    const QList<QPair<const char *, Step>> steps{
        {"agent start",
         [&never](VoiceWebRTCStackManager &voice, StepLog log) {
             await(voice.ensureStack(kOpenAIKey, 20, never, log));
         }},
        {"agent recycle",
         [&never](VoiceWebRTCStackManager &voice, StepLog log) {
             await(voice.recycleAgent(kOpenAIKey, 20, never, log));
         }},
        {"stop", [&never](VoiceWebRTCStackManager &voice, StepLog log) { await(voice.stop(true, never, log)); }},
    };
    for (const auto &[name, step] : steps) {
        SCOPED_TRACE(name);
        // An agent started by someone else from the same installation, which
        // keeps running until it is ended.
        QProcess stray;
        // The copy is taken in each round and changed for the stray alone. The silent mode keeps
        // it running until somebody ends it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELK_STANDIN_AGENT_MODE"), QStringLiteral("silent"));
        env.insert(QStringLiteral("VELK_STANDIN_AGENT_RECORD"), install.path() + QStringLiteral("/stray.json"));
        env.insert(QStringLiteral("VELK_GATEWAY_URL"), gateway->baseURL());
        env.insert(QStringLiteral("LIVEKIT_URL"), QStringLiteral("ws://127.0.0.1:%1").arg(sfuPort));
        env.insert(QStringLiteral("LIVEKIT_API_KEY"), QStringLiteral("devkey"));
        env.insert(QStringLiteral("LIVEKIT_API_SECRET"), QStringLiteral("secret"));
        stray.setProcessEnvironment(env);
        const QString program = install.bundledFolder() + QStringLiteral("/velk-gateway");
        ASSERT_TRUE(startShowingArguments(stray, program, {QStringLiteral("voice-agent"), QStringLiteral("start")}));
        const qint64 strayPid = stray.processId();

        // A new manager holds no agent, so the stray is the only process that the clearing can
        // find.
        VoiceWebRTCStackManager &voice = makeManager(gateway->port());
        const StepLog log = StepLog::gathering();
        step(voice, log);
        // Equality with a single entry also rules out a second signal to the stray and any line
        // about other processes.
        EXPECT_EQ(log.lines(),
                  QStringList{QStringLiteral("sent SIGTERM: %1 voice-agent start pid=%2").arg(program).arg(strayPid)});
        EXPECT_TRUE(spinUntil([&] { return !processAlive(strayPid); }, 5s));
        // Ends whatever the step started, so the next round finds just its own stray.
        finishManager();
    }
}

// The agent this manager launched is ended by the manager itself: the
// clearing of stray agents neither signals it again nor names it, nor a
// worker forked from it that keeps its command line, and a recycle or stop
// that finds no stray writes nothing.
TEST_F(VoiceStackTest, TheAgentsItEndsItselfAreNoStrays)
{
    startGateway();
    const CancelToken never;
    // The agent's worker: its child with the same command line.
    const auto workerOf = [](qint64 agent) -> qint64 {
        const QStringList arguments = processArguments(agent);
        for (const qint64 child : childrenOf(agent)) {
            if (!arguments.isEmpty() && processArguments(child) == arguments)
                return child;
        }
        return 0;
    };
    for (const bool withWorker : {false, true}) {
        SCOPED_TRACE(withWorker ? "an agent with a forked worker" : "an agent");
        // Set to "0" explicitly, so both rounds state what they want and do not depend on what
        // came before.
        setEnv("VELK_STANDIN_AGENT_WORKER", withWorker ? QStringLiteral("1") : QStringLiteral("0"));
        VoiceWebRTCStackManager &voice = makeManager(gateway->port());
        ASSERT_TRUE(await(voice.ensureStack(kOpenAIKey, 20))) << voice.lastMessage().toStdString();
        const qint64 first = voice.agentProcessId();
        ASSERT_NE(first, 0);
        qint64 firstWorker = 0;
        if (withWorker) {
            // The assignment inside the condition keeps the id that ended the wait.
            ASSERT_TRUE(spinUntil([&] { return (firstWorker = workerOf(first)) != 0; }, 10s));
        }

        // The recycle and the stop have separate logs, so a stray line can be blamed on the right
        // one.
        const StepLog recycleLog = StepLog::gathering();
        EXPECT_TRUE(await(voice.recycleAgent(kOpenAIKey, 20, never, recycleLog))) << voice.lastMessage().toStdString();
        // The old agent was ended by its id. A line here would mean that the search by command
        // line had found it, or its worker, once more.
        EXPECT_EQ(recycleLog.lines(), QStringList());
        // Read after the recycle, which replaced the agent; the stop below concerns this one.
        const qint64 second = voice.agentProcessId();
        ASSERT_NE(second, 0);
        EXPECT_NE(second, first);
        qint64 secondWorker = 0;
        if (withWorker) {
            ASSERT_TRUE(spinUntil([&] { return (secondWorker = workerOf(second)) != 0; }, 10s));
        }

        const StepLog stopLog = StepLog::gathering();
        await(voice.stop(true, never, stopLog));
        EXPECT_EQ(stopLog.lines(), QStringList());
        // Without a worker the ids stay 0, and the guards leave them out. Both generations are
        // checked, since the stop must not hide a process that the recycle left behind.
        EXPECT_TRUE(spinUntil(
            [&] {
                return !processAlive(first) && !processAlive(second) && !(firstWorker && processAlive(firstWorker))
                    && !(secondWorker && processAlive(secondWorker));
            },
            5s));
        finishManager();
    }
}

// A worker forked from our own agent that keeps the agent's command line,
// ignores SIGTERM and has no parent-death signal outlives its agent. Once the
// agent has ended and the worker has had the grace time an agent gets, the
// stop kills it in the same step and names it as our agent's worker, never as
// a stray: whether the agent itself ended on SIGTERM or only by SIGKILL after
// its grace.
TEST_F(VoiceStackTest, AStopEndsTheWorkerThatOutlivesOurAgent)
{
    startGateway();
    const CancelToken never;
    const QString program = install.bundledFolder() + QStringLiteral("/velk-gateway");
    // Shortens the wait so that both rounds stay quick, and gives the time check at the end a
    // known value.
    constexpr std::chrono::milliseconds kGrace = 1s;
    struct Case {
        const char *name;
        bool agentIgnoresTerm;
    };
    for (const Case &c : {Case{"an agent that ends on SIGTERM", false}, Case{"an agent that ignores SIGTERM", true}}) {
        SCOPED_TRACE(c.name);
        // Both variables must be set before the start, because the agent reads them from the
        // environment it is launched with.
        setEnv("VELK_STANDIN_AGENT_WORKER", QStringLiteral("stubborn"));
        setEnv("VELK_STANDIN_AGENT_IGNORE_TERM", c.agentIgnoresTerm ? QStringLiteral("1") : QStringLiteral("0"));
        VoiceWebRTCStackManager &voice = makeManager(gateway->port(), [&](VoiceStackOptions &options) {
            options.bounds.terminateGrace = kGrace;
        });
        ASSERT_TRUE(await(voice.ensureStack(kOpenAIKey, 20))) << voice.lastMessage().toStdString();
        const qint64 agent = voice.agentProcessId();
        ASSERT_NE(agent, 0);
        // Found while the agent is alive, since a worker is recognised as its child and that link
        // is lost when the agent ends.
        const qint64 worker = forkedWorkerOf(agent);
        ASSERT_NE(worker, 0);

        const StepLog stopLog = StepLog::gathering();
        QElapsedTimer stopTime;
        stopTime.start();
        await(voice.stop(true, never, stopLog));
        // Checked without waiting: the stop may only return once the agent has ended.
        EXPECT_FALSE(processAlive(agent));
        // SIGKILL was sent; the kernel delivers it at once.
        EXPECT_TRUE(spinUntil([&] { return !processAlive(worker); }, 1s)) << "the worker outlived the stop";
        const QString expected = QStringLiteral("sent SIGKILL to our voice agent's worker: %1 voice-agent start pid=%2")
                                     .arg(program)
                                     .arg(worker);
        // One line in all. A worker treated as a stray would be reported with another wording, and
        // an entry for the agent would make a second line.
        EXPECT_EQ(stopLog.lines().join(QLatin1Char('\n')).toStdString(), expected.toStdString());
        // The worker had its grace after its agent's end, which came no
        // sooner than the agent's own grace when it ignored SIGTERM.
        EXPECT_GE(stopTime.elapsed(), (c.agentIgnoresTerm ? 2 : 1) * kGrace.count());
        finishManager();
    }
}

// A worker of our own agent that ends by itself a little after its agent (it
// lingers 300 ms after SIGTERM, which the agent passes on or its parent-death
// signal sends) is given the grace time an agent gets: the stop waits for it
// and neither kills nor names it, whether the agent ended on SIGTERM or only
// by SIGKILL after its own grace.
TEST_F(VoiceStackTest, AWorkerThatEndsWithinItsGraceAfterOurAgentIsNeitherKilledNorNamed)
{
    startGateway();
    const CancelToken never;
    struct Case {
        const char *name;
        bool agentIgnoresTerm;
    };
    for (const Case &c : {Case{"an agent that ends on SIGTERM", false}, Case{"an agent that ignores SIGTERM", true}}) {
        SCOPED_TRACE(c.name);
        // Each round has its own file, ending in 0 or 1, so the second cannot pass on the note
        // left by the first.
        const QString workerEnd = install.path() + QStringLiteral("/worker-end-%1.txt").arg(int(c.agentIgnoresTerm));
        setEnv("VELK_STANDIN_AGENT_WORKER", QStringLiteral("lingering"));
        // The 300 ms outlast the agent, so the stop meets a worker that is still alive but about
        // to end.
        setEnv("VELK_STANDIN_AGENT_WORKER_LINGER_MS", QStringLiteral("300"));
        setEnv("VELK_STANDIN_AGENT_WORKER_END", workerEnd);
        setEnv("VELK_STANDIN_AGENT_IGNORE_TERM", c.agentIgnoresTerm ? QStringLiteral("1") : QStringLiteral("0"));
        // The product's own grace.
        VoiceWebRTCStackManager &voice = makeManager(gateway->port());
        ASSERT_TRUE(await(voice.ensureStack(kOpenAIKey, 20))) << voice.lastMessage().toStdString();
        const qint64 agent = voice.agentProcessId();
        ASSERT_NE(agent, 0);
        const qint64 worker = forkedWorkerOf(agent);
        ASSERT_NE(worker, 0);

        const StepLog stopLog = StepLog::gathering();
        await(voice.stop(true, never, stopLog));
        // A kill would have been logged, so the empty list means that the wait was long enough.
        EXPECT_EQ(stopLog.lines(), QStringList());
        EXPECT_FALSE(processAlive(agent));
        EXPECT_TRUE(spinUntil([&] { return !processAlive(worker); }, 5s));
        // It ended by itself: a SIGKILL leaves no note.
        QFile note(workerEnd);
        // The worker writes the note as its last act, so an open that fails means that it was cut
        // short.
        EXPECT_TRUE(note.open(QIODevice::ReadOnly));
        EXPECT_EQ(note.readAll(), QByteArray("ended by itself\n"));
        finishManager();
    }
}

// Processes of this test that only sleep, filling the process table as a
// busy desktop's is filled; killed and reaped when this goes. Started from
// several threads at once: on a busy machine each start waits its turn for a
// CPU, one after the other they take half a minute.
class Sleepers {
public:
    // Returns when all threads are done. It does not report an error; the caller compares count()
    // with the number it asked for.
    explicit Sleepers(int count)
    {
        // posix_spawn does not search PATH, so the full path is looked up first. Without the
        // program no process is started and count() stays 0.
        const QByteArray program = QStandardPaths::findExecutable(QStringLiteral("sleep")).toLocal8Bit();
        if (program.isEmpty())
            return;
        constexpr int kStarters = 8;
        std::mutex lock;
        std::vector<std::thread> starters;
        for (int s = 0; s < kStarters; ++s) {
            // The share is worked out now and copied, because s changes while the threads run.
            // 2000 gives 250 to each of the 8 threads; 10 would give 2 to the first two and 1 to
            // the others. The rest is captured by reference, which is sound because the threads
            // are joined before the constructor returns.
            starters.emplace_back([&, share = count / kStarters + (s < count % kStarters ? 1 : 0)] {
                posix_spawn_file_actions_t actions;
                posix_spawn_file_actions_init(&actions);
                // None of this test's open files goes with them.
                posix_spawn_file_actions_addclosefrom_np(&actions, 3);
                // argv takes pointers to writable characters, so the words are arrays and not
                // literals. Ten minutes outlast the test, and sleepers left by a crashed run still
                // end by themselves.
                char name[] = "sleep";
                char seconds[] = "600";
                char *argv[] = {name, seconds, nullptr};
                for (int i = 0; i < share; ++i) {
                    pid_t pid = 0;
                    // A failure ends only this thread's share. The others go on, and the shortfall
                    // shows in count().
                    if (posix_spawn(&pid, program.constData(), &actions, nullptr, argv, environ) != 0)
                        break;
                    // All threads append to the same vector, and unguarded calls could corrupt it.
                    // The spawn itself stays outside the lock, so the starts still overlap.
                    const std::lock_guard<std::mutex> held(lock);
                    m_pids.push_back(pid);
                }
                posix_spawn_file_actions_destroy(&actions);
            });
        }
        // The threads refer to locals of this constructor, so they must end before it does.
        // Destroying a thread that was not joined would also terminate the program.
        for (std::thread &starter : starters)
            starter.join();
    }
    ~Sleepers()
    {
        // All are signalled before the first one is waited for, so they end side by side and not
        // one after the other.
        for (const pid_t pid : m_pids)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : m_pids) {
            // An interrupted wait is repeated. Without the reaping the dead sleepers would remain
            // as zombies, and TearDown would count them as children left over.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        }
    }
    // A copy would kill and reap the same ids a second time, when they may already belong to other
    // processes.
    Sleepers(const Sleepers &) = delete;
    Sleepers &operator=(const Sleepers &) = delete;

    // Counts the processes that were started, whether or not they still run.
    int count() const { return int(m_pids.size()); }
    // Asks the process table about each id, so a sleeper that was wrongly signalled lowers the
    // number.
    int alive() const
    {
        return int(std::count_if(m_pids.begin(), m_pids.end(), [](pid_t pid) { return processAlive(pid); }));
    }

private:
    // Process ids owned by this object; they stay unreaped until the destructor, so none can be
    // given to another process in the meantime.
    std::vector<pid_t> m_pids;
};

// Among 2,000 other processes of this user, the stop's looks at every
// process (for stray agents, and for the workers of our agent once it has
// ended) never hold the GUI thread for 50 ms at a time, and decide as ever:
// a stray agent is ended and named, our agent and its worker end unnamed,
// the other processes are left alone.
TEST_F(VoiceStackTest, AStopAmongTwoThousandProcessesNeverHoldsTheGuiThread)
{
    startGateway();
    const CancelToken never;
    // The stop then has to look for a worker once the agent has ended, which is one of the
    // searches this test measures.
    setEnv("VELK_STANDIN_AGENT_WORKER", QStringLiteral("1"));
    VoiceWebRTCStackManager &voice = makeManager(gateway->port());
    ASSERT_TRUE(await(voice.ensureStack(kOpenAIKey, 20))) << voice.lastMessage().toStdString();
    const qint64 agent = voice.agentProcessId();
    ASSERT_NE(agent, 0);
    // Asserted before the table is filled, since finding the worker goes through the agent's
    // children.
    const qint64 worker = forkedWorkerOf(agent);
    ASSERT_NE(worker, 0);

    // An agent started by someone else from the same installation.
    QProcess stray;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELK_STANDIN_AGENT_MODE"), QStringLiteral("silent"));
    // The environment copied above asks for a worker. The stray must not have one, or the log
    // would name more than one process.
    env.insert(QStringLiteral("VELK_STANDIN_AGENT_WORKER"), QStringLiteral("0"));
    env.insert(QStringLiteral("VELK_STANDIN_AGENT_RECORD"), install.path() + QStringLiteral("/stray.json"));
    env.insert(QStringLiteral("VELK_GATEWAY_URL"), gateway->baseURL());
    env.insert(QStringLiteral("LIVEKIT_URL"), QStringLiteral("ws://127.0.0.1:%1").arg(sfuPort));
    env.insert(QStringLiteral("LIVEKIT_API_KEY"), QStringLiteral("devkey"));
    env.insert(QStringLiteral("LIVEKIT_API_SECRET"), QStringLiteral("secret"));
    stray.setProcessEnvironment(env);
    const QString program = install.bundledFolder() + QStringLiteral("/velk-gateway");
    ASSERT_TRUE(startShowingArguments(stray, program, {QStringLiteral("voice-agent"), QStringLiteral("start")}));
    const qint64 strayPid = stray.processId();

    constexpr int kSleepers = 2000;
    QElapsedTimer startTime;
    startTime.start();
    // Started after the agent and the stray are up, so the crowd weighs on the stop and not on the
    // starts.
    const Sleepers sleepers(kSleepers);
    // With fewer sleepers the timing below would prove less, so a shortfall ends the test here.
    ASSERT_EQ(sleepers.count(), kSleepers);
    std::cout << kSleepers << " sleepers started in " << startTime.elapsed() << " ms\n";
    // The stray must still be there when the stop begins; otherwise the expected log line could
    // not appear.
    ASSERT_TRUE(processAlive(strayPid));

    const StepLog stopLog = StepLog::gathering();
    // Made only now, so that stalls from starting the sleepers do not count against the stop.
    EventLoopChecker loop;
    QElapsedTimer stopTime;
    stopTime.start();
    await(voice.stop(true, never, stopLog));
    // Read right after the stop, before the printing and the checks that follow can add a stall of
    // their own.
    const std::chrono::milliseconds stall = loop.longestStall();
    std::cout << "longest GUI-thread stall during the stop among " << kSleepers
              << " sleepers: " << loop.describeLongestStall() << " (the stop took " << stopTime.elapsed() << " ms)\n";
    // Concerns the longest single stall, not the length of the stop, which may take much longer as
    // long as the event loop keeps turning in between.
    EXPECT_LT(stall.count(), 50);
    EXPECT_TRUE(loop.keptTurning());
    EXPECT_EQ(stopLog.lines(),
              QStringList{QStringLiteral("sent SIGTERM: %1 voice-agent start pid=%2").arg(program).arg(strayPid)});
    EXPECT_TRUE(
        spinUntil([&] { return !processAlive(agent) && !processAlive(worker) && !processAlive(strayPid); }, 5s));
    // Every sleeper must have survived, which shows that the search matched by command line and
    // did not end processes merely because this user owns them.
    EXPECT_EQ(sleepers.alive(), kSleepers);
}

} // namespace
