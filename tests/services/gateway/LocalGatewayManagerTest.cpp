// The gateway supervisor with real child processes: the stand-in gateway
// installed as the bundled executable and as a python source tree, listeners
// of this test and of another user, on free ephemeral ports.
#include "services/gateway/LocalGatewayManager.h"

#include "support/SecretsTestSupport.h"

#include "fixtures/ForeignListener.h"
#include "fixtures/GatewayInstall.h"
#include "fixtures/StandInGateway.h"
#include "services/gateway/GatewayLaunch.h"
#include "services/process/PortListeners.h"
#include "services/process/ServiceLog.h"
#include "services/secrets/KeySource.h"
#include "services/secrets/KeyStores.h"
#include "support/EventLoopChecker.h"
#include "support/ProcessTable.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include "common/Http.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

const QString kBuild = QStringLiteral("1.4.0.77");
// The opening of the failure text of a start. The supervisor adds what it knows in parentheses,
// such as a fatal line or the listener on the port, so tests compare the whole text where the
// detail is fixed and use startsWith where it varies.
const QString kFallback = QStringLiteral(
    "Could not start local gateway \u2014 see docs/INSTALL.md or run ./scripts/dev-up.sh");
// Shrinks the supervisor's waiting times so that a failing start does not take its full length:
// the 15.7 s of pauses of a start become 15700 * 0.2 = 3140 ms. Tests that measure the product's
// own pace pass an unscaled GatewaySupervisorBounds{} to makeManager instead.
constexpr double kTimeScale = 0.2;

// One of the supervisor's waiting steps.
using Operation = QCoro::Task<void> (LocalGatewayManager::*)(CancelToken, StepLog);

// A file that cannot be opened yields a marker text rather than an empty array. The marker holds
// no newline and none of the words searched for, so a missing file fails the launch counts and the
// positive content checks, and it shows up in the failure output.
QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

class LocalGatewayManagerTest : public ::testing::Test {
protected:
    // Keys and a build inherited from the developer's shell would reach the launched gateway and
    // spoil the checks on its environment, so they are removed first. If the ASSERT fails,
    // GoogleTest skips the test body but still runs TearDown, which therefore has to cope with a
    // manager that was never made.
    void SetUp() override
    {
        resetSecretsAndSettings();
        ASSERT_TRUE(install.isValid());
        qunsetenv("OPENROUTER_API_KEY");
        qunsetenv("OPENAI_API_KEY");
        qunsetenv("VELK_GATEWAY_BUILD");
        // A variable the supervisor knows nothing of. Finding it in a gateway's record proves that
        // the child inherits the parent's environment and does not get just the variables set for
        // it.
        qputenv("VELK_TEST_PARENT_MARKER", "kept");
        // Every stand-in quits should this test process die.
        qputenv("VELK_STANDIN_EXIT_WITH_PARENT", "1");
    }

    void TearDown() override
    {
        // The pointer is null when the test reset its manager itself, was skipped before making
        // one, or failed in SetUp. Destroying the manager alone would leave its gateway running,
        // hence the explicit stop() before the reset.
        if (manager) {
            await(manager->backgroundWork().drained());
            await(manager->stop());
            manager.reset();
        }
        standIn.reset();
        EXPECT_TRUE(noChildrenLeft()) << "children left: " << ownChildren().size();
        qunsetenv("VELK_TEST_PARENT_MARKER");
        qunsetenv("VELK_STANDIN_EXIT_WITH_PARENT");
        resetSecretsAndSettings();
    }

    // Builds a supervisor on the fixture's installation and keeps it in `manager`. The returned
    // reference is valid until the next call or until manager.reset(). Replacing a manager does
    // not end the gateway it launched, so tests that loop over cases stop it first. `messages` is
    // not cleared here; a loop that wants a fresh list clears it itself.
    LocalGatewayManager &makeManager(quint16 port,
                                     GatewaySupervisorBounds bounds = GatewaySupervisorBounds{}.scaled(kTimeScale))
    {
        LocalGatewayManagerOptions options;
        options.port = port;
        options.locations = install.locations();
        options.expectedBuild = kBuild;
        options.bounds = bounds;
        manager = std::make_unique<LocalGatewayManager>(std::move(options));
        // The manager is also the context object, so the connection ends with it. Messages are
        // appended in the order they are emitted, which is what lets tests check first(), last()
        // and the position in between.
        QObject::connect(manager.get(), &LocalGatewayManager::lastMessageChanged, manager.get(),
                         [this](const QString &message) { messages << message; });
        return *manager;
    }

    // A stand-in started by the test itself (not by the supervisor).
    void startStandIn(const QJsonObject &config, const QStringList &arguments = {})
    {
        StandInGatewayOptions options;
        options.config = config;
        options.extraArguments = arguments;
        standIn = std::make_unique<StandInGateway>(options);
        ASSERT_TRUE(standIn->isRunning()) << standIn->error().toStdString();
    }

    // Counts exact matches of the whole text, not substrings, so a message naming a port has to be
    // built with that port before it is counted.
    qsizetype count(const QString &message) const { return messages.count(message); }

    GatewayInstall install;
    std::unique_ptr<StandInGateway> standIn;
    std::unique_ptr<LocalGatewayManager> manager;
    // The texts of the managers made by makeManager since the last clear(). A manager that a test
    // constructs directly is not connected and leaves nothing here.
    QStringList messages;
};

// Gives an empty string both for a variable that is absent and for one that is set but empty.
// Where that difference matters, as for the API keys, hasEnv is the one to use.
QString envOf(const QJsonObject &record, const char *name)
{
    return record.value(QLatin1StringView("environment")).toObject().value(QLatin1StringView(name)).toString();
}

// Looks for the name alone, so a variable passed with an empty value still counts as present. The
// tests use it to show that a missing key is left out of the environment altogether.
bool hasEnv(const QJsonObject &record, const char *name)
{
    return record.value(QLatin1StringView("environment")).toObject().contains(QLatin1StringView(name));
}

// The requests on `path` that the stand-in listening on `port` has received
// (also one the manager launched), and how many of them are still unanswered.
struct PathRequests {
    // Includes the requests counted in `pending`, so pending is at most received. One request that
    // hangs reads as received 1, pending 1.
    int received = 0;
    int pending = 0;
};

PathRequests requestsOn(quint16 port, const QString &path)
{
    HttpRequest request;
    request.url = QStringLiteral("http://127.0.0.1:%1/__standin/requests").arg(port);
    request.timeout = 2s;
    PathRequests seen;
    // A gateway that is not up, or ends during the request, is an expected state while a caller
    // polls. The exception is dropped and the counts stay zero, so a condition such as pending ==
    // 1 is just not met yet and the caller looks again.
    try {
        const HttpReply reply = await(httpSend(request));
        const QJsonArray records =
            QJsonDocument::fromJson(reply.body).object().value(QLatin1StringView("requests")).toArray();
        for (const QJsonValue &record : records) {
            if (record.toObject().value(QLatin1StringView("path")).toString() != path)
                continue;
            ++seen.received;
            if (record.toObject().value(QLatin1StringView("outcome")).toString() == QLatin1String("pending"))
                ++seen.pending;
        }
    } catch (...) {
    }
    return seen;
}

// Blocks (no event loop) until a TCP connection to the loopback port is
// accepted, at most for the limit.
bool waitUntilAccepting(quint16 port, std::chrono::milliseconds limit)
{
    // The limit is checked between probes, not within one. A refused connection returns at once,
    // but a probe that gets no answer may take its full 1000 ms, so the function can overrun the
    // limit by about a second.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit.count()) {
        // A fresh socket for each probe, since a failed attempt leaves the old one in an error
        // state. Leaving the loop body closes it, so a successful probe does not keep its
        // connection to the gateway.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(1000))
            return true;
        // A refusal on loopback comes back immediately, and without this pause the loop would keep
        // a processor busy that the starting gateway needs.
        QThread::msleep(1);
    }
    return false;
}

// The steps named by the supervisor's launch lines, in the order of the launches.
std::vector<std::string> launchSteps(const MessageCapture &log)
{
    // Matches the whole message and takes what follows "launched by". From "gateway 4321 launched
    // by ensureRunning, retry" the step is "ensureRunning, retry". The process id has to start
    // with a digit from 1 to 9, so a line with id 0 would not count as a launch. The expression is
    // static so that it is compiled once.
    static const QRegularExpression line(QStringLiteral("^gateway [1-9][0-9]* launched by (.+)$"));
    std::vector<std::string> steps;
    for (const QString &message : log.messages()) {
        const auto match = line.match(message);
        if (match.hasMatch())
            steps.push_back(match.captured(1).toStdString());
    }
    return steps;
}

// Works on its own copy of the plan, so the caller's object is unchanged. The other entries of the
// config survive, while routes already present are replaced as a whole and not merged.
QJsonObject withRoutes(QJsonObject plan, const QJsonObject &routes)
{
    // value() returns a copy of the nested object. Changing it does not touch the plan, which is
    // why the config has to be inserted again after the routes are set.
    QJsonObject config = plan.value(QLatin1StringView("config")).toObject();
    config.insert(QStringLiteral("routes"), routes);
    plan.insert(QStringLiteral("config"), config);
    return plan;
}

TEST_F(LocalGatewayManagerTest, LaunchesTheBundledExecutableWithItsEnvironment)
{
    install.installBundled(install.plan(QStringLiteral("healthy"), QStringLiteral("bundled")));
    const quint16 port = closedLoopbackPort();
    LocalGatewayManager &gateway = makeManager(port);

    await(gateway.ensureRunning());

    const QString p = QString::number(port);
    EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway started on port ") + p);
    // first() pins the announcement to the beginning, before any message about the outcome. A busy
    // machine may add a retry in between, so the complete list is not compared.
    EXPECT_EQ(messages.first(), text("Starting bundled Duvo gateway\u2026"));
    EXPECT_TRUE(gateway.isManagingProcess());
    const QJsonObject record = install.record(QStringLiteral("bundled"));
    ASSERT_FALSE(record.isEmpty());
    EXPECT_EQ(record.value(QLatin1StringView("program")).toString(),
              install.bundledFolder() + QStringLiteral("/velk-gateway"));
    // The bundled executable gets no arguments; host and port reach it through the environment
    // checked below. The python launch differs and passes both on its command line.
    EXPECT_TRUE(record.value(QLatin1StringView("arguments")).toArray().isEmpty());
    EXPECT_EQ(record.value(QLatin1StringView("workingDirectory")).toString(), install.bundledFolder());
    EXPECT_EQ(envOf(record, "PYTHONUNBUFFERED"), QStringLiteral("1"));
    EXPECT_EQ(envOf(record, "VELK_ENV"), QStringLiteral("production"));
    EXPECT_EQ(envOf(record, "VELK_HOST"), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(envOf(record, "VELK_PORT"), p);
    EXPECT_EQ(envOf(record, "VELK_GATEWAY_URL"), QStringLiteral("http://127.0.0.1:") + p);
    // The first check fixes the exact folder, the second makes sure that this folder lies in the
    // test's home. Without the second, an XDG_DATA_HOME pointing at the user's real data would go
    // unnoticed.
    EXPECT_EQ(envOf(record, "VELK_DATA_DIR"), qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/VELK"));
    EXPECT_TRUE(envOf(record, "VELK_DATA_DIR").startsWith(testHome()));
    EXPECT_EQ(envOf(record, "VELK_GATEWAY_BUILD"), kBuild);
    EXPECT_EQ(envOf(record, "LIVEKIT_URL"), QStringLiteral("ws://127.0.0.1:7880"));
    EXPECT_EQ(envOf(record, "LIVEKIT_API_KEY"), QStringLiteral("devkey"));
    EXPECT_EQ(envOf(record, "LIVEKIT_API_SECRET"), QStringLiteral("secret"));
    // Neither the environment nor the secrets file holds a key here. The variables must be absent,
    // since an empty one could look to a gateway like a key that was configured.
    EXPECT_FALSE(hasEnv(record, "OPENROUTER_API_KEY"));
    EXPECT_FALSE(hasEnv(record, "OPENAI_API_KEY"));
    EXPECT_EQ(envOf(record, "VELK_TEST_PARENT_MARKER"), QStringLiteral("kept"));
    EXPECT_EQ(envOf(record, "HOME"), testHome());
}

// Both kinds of gateway are installed, so the choice is a real one: the setting has to win over
// the bundled executable, which is shown by the bundled one leaving no record. The keys come from
// the secrets file, because SetUp removed them from the environment.
TEST_F(LocalGatewayManagerTest, LaunchesThePythonSourceTreeNamedByTheSettingWithTheKeys)
{
    install.installBundled(install.plan(QStringLiteral("healthy"), QStringLiteral("bundled")));
    install.installSource(install.plan(QStringLiteral("healthy"), QStringLiteral("python")));
    appSettings().setValue(QLatin1StringView(GatewayLaunching::kAPIRootSetting), install.apiRoot());
    ASSERT_TRUE(saveToSecretsFile(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-openai-test")));
    ASSERT_TRUE(saveToSecretsFile(QStringLiteral("OPENROUTER_API_KEY"), QStringLiteral("sk-or-test")));
    const quint16 port = closedLoopbackPort();
    LocalGatewayManager &gateway = makeManager(port);

    await(gateway.ensureRunning());

    EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway started on port %1").arg(port));
    EXPECT_EQ(messages.first(), text("Starting duvo gateway\u2026"));
    EXPECT_TRUE(install.record(QStringLiteral("bundled")).isEmpty())
        << "the setting comes before the bundled executable";
    const QJsonObject record = install.record(QStringLiteral("python"));
    ASSERT_FALSE(record.isEmpty());
    // The wrapper adds one line per launch, naming the interpreter it was started as. The record
    // alone could not show a second launch or a python taken from somewhere other than the venv.
    QFile runs(install.wrapperRuns());
    ASSERT_TRUE(runs.open(QIODevice::ReadOnly));
    // One launch, or two when a slow machine made the supervisor retry: each through the venv's python.
    const QList<QByteArray> launches = runs.readAll().trimmed().split('\n');
    // trimmed() removes the final newline, which split() would otherwise turn into an extra empty
    // entry. An empty file still gives one empty entry, so the comparison in the loop fails
    // instead of passing over nothing.
    ASSERT_LE(launches.size(), 2);
    for (const QByteArray &launch : launches)
        EXPECT_EQ(launch, (install.apiRoot() + QStringLiteral("/.venv/bin/python")).toLocal8Bit());
    EXPECT_EQ(record.value(QLatin1StringView("arguments")).toArray(),
              QJsonArray::fromStringList({QStringLiteral("-m"), QStringLiteral("uvicorn"),
                                          QStringLiteral("app.main:app"), QStringLiteral("--host"),
                                          QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                          QString::number(port)}));
    EXPECT_EQ(record.value(QLatin1StringView("workingDirectory")).toString(), install.apiRoot());
    EXPECT_EQ(envOf(record, "OPENROUTER_API_KEY"), QStringLiteral("sk-or-test"));
    EXPECT_EQ(envOf(record, "OPENAI_API_KEY"), QStringLiteral("sk-openai-test"));
    EXPECT_EQ(envOf(record, "VELK_PORT"), QString::number(port));
    EXPECT_EQ(envOf(record, "VELK_TEST_PARENT_MARKER"), QStringLiteral("kept"));
}

// The app read the user's hand-made secrets file as it started; then the user
// added the OpenRouter key by hand. The launch finds the key on disk, hands
// it to the gateway and saves it: the file is then in the store's layout
// (header, OpenRouter, OpenAI, managed keys, the rest), every value kept.
TEST_F(LocalGatewayManagerTest, TheKeyTheLaunchFoundIsSavedInTheFilesLayout)
{
    install.installBundled(install.plan(QStringLiteral("healthy"), QStringLiteral("bundled")));
    // Deliberately untidy: spaces around the equals sign, a tab, quotes, indentation, comments and
    // managed keys out of alphabetical order. Each of these has to be read correctly for the tidy
    // layout at the end to come out with the same values.
    const QByteArray handMade = "# my own notes\n"
                                "HEYGEN_API_KEY = hg-hand-made\n"
                                "\n"
                                "VELK_MCP_ZETA=z-token\n"
                                "  VELK_MCP_ALPHA  =  a-token\n"
                                "OPENAI_API_KEY=\t'sk-openai-hand'\n"
                                "# the OpenRouter key, added after the app started:\n";
    const QByteArray withKey = handMade + "OPENROUTER_API_KEY=\"sk-or-hand-made\"\n";
    writeBytes(secretsPath(), handMade);
    // Created between the two writes, and read at once, so that it has seen the file without the
    // OpenRouter key. The two ASSERTs prove that starting point; if the key were already known,
    // the launch would have nothing to find.
    auto keys = std::make_shared<SecretsFileKeys>();
    ASSERT_EQ(keys->openAI(), QStringLiteral("sk-openai-hand"));
    ASSERT_FALSE(keys->openRouter());
    writeBytes(secretsPath(), withKey);

    // The options are filled in by hand because makeManager takes no key source. The same object
    // goes to the manager and stays with the test, which can then wait for its saving and ask it
    // for the key.
    LocalGatewayManagerOptions options;
    options.port = closedLoopbackPort();
    options.locations = install.locations();
    options.expectedBuild = kBuild;
    options.bounds = GatewaySupervisorBounds{}.scaled(kTimeScale);
    options.keys = keys;
    manager = std::make_unique<LocalGatewayManager>(std::move(options));
    await(manager->ensureRunning());
    // Saving the key is background work of the key source, not of the manager, and may still be
    // running when the start is done. Reading the file before this point could show the old
    // layout.
    await(keys->backgroundWork().drained());

    const QByteArray after = readBytes(secretsPath());
    std::cout << "secrets file before the launch:\n"
              << withKey.toStdString() << "after it:\n"
              << after.toStdString() << std::flush;
    EXPECT_EQ(envOf(install.record(QStringLiteral("bundled")), "OPENROUTER_API_KEY"),
              QStringLiteral("sk-or-hand-made"));
    // The exact bytes are compared. Quotes, stray blanks and the user's comments are gone, ALPHA
    // now precedes ZETA although the file had them the other way round, and the key the store does
    // not manage comes last.
    EXPECT_EQ(after.toStdString(),
              (kHeader
               + "OPENROUTER_API_KEY=sk-or-hand-made\n"
                 "OPENAI_API_KEY=sk-openai-hand\n"
                 "VELK_MCP_ALPHA=a-token\n"
                 "VELK_MCP_ZETA=z-token\n"
                 "HEYGEN_API_KEY=hg-hand-made\n")
                  .toStdString());
    // The rewritten file holds keys in plain text, so it has to be readable and writable by its
    // owner alone.
    EXPECT_EQ(fileMode(secretsPath()), 0600);
    EXPECT_EQ(keys->openRouter(), QStringLiteral("sk-or-hand-made"));
}

// The gateway on the port is healthy and reports the expected build, so the supervisor adopts it:
// one message, no launch, and isManagingProcess() stays false because the process belongs to
// someone else. The bundled executable is installed so that a needless launch would leave a
// record.
TEST_F(LocalGatewayManagerTest, ReusesAHealthyGatewayOfTheExpectedBuild)
{
    install.installBundled(install.plan(QStringLiteral("healthy"), QStringLiteral("bundled")));
    startStandIn(QJsonObject{{QStringLiteral("build"), kBuild}});
    const qint64 pid = standIn->processId();
    LocalGatewayManager &gateway = makeManager(standIn->port());

    await(gateway.ensureRunning());
    // The route check goes on after ensureRunning() has returned. Without waiting for it, the
    // request counts below would depend on how far it had come.
    await(gateway.backgroundWork().drained());

    EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Local gateway already running"));
    EXPECT_EQ(messages, QStringList{QStringLiteral("Local gateway already running")});
    EXPECT_FALSE(gateway.isManagingProcess());
    EXPECT_EQ(standIn->processId(), pid);
    EXPECT_TRUE(install.record(QStringLiteral("bundled")).isEmpty());
    // Health, build, then the background check's health, build and seven routes.
    EXPECT_EQ(standIn->requests(QStringLiteral("GET"), QStringLiteral("/health")).size(), 4);
    EXPECT_EQ(standIn->requests(QStringLiteral("GET"), QStringLiteral("/v1/store/stats")).size(), 1);
}

// A gateway that answers /health but reports a different build is replaced. The blank build shows
// that a text of spaces is treated as a mismatch and not as a match or as something to ignore.
TEST_F(LocalGatewayManagerTest, RecyclesAGatewayOfAnotherBuild)
{
    install.installBundled(install.plan(QStringLiteral("healthy"), QStringLiteral("bundled")));
    const QJsonArray builds{QStringLiteral("0.9.0.1"), QStringLiteral("   ")};
    for (const QJsonValue &build : builds) {
        SCOPED_TRACE(build.toString().toStdString());
        messages.clear();
        startStandIn(QJsonObject{{QStringLiteral("build"), build}});
        const qint64 old = standIn->processId();
        LocalGatewayManager &gateway = makeManager(standIn->port());

        await(gateway.ensureRunning());

        EXPECT_EQ(messages.value(0), text("Recycling outdated local gateway\u2026"));
        EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway started on port %1").arg(standIn->port()));
        EXPECT_TRUE(spinUntil([&] { return standIn->processId() == 0; })) << "the old gateway still runs";
        EXPECT_FALSE(processAlive(old));
        EXPECT_NE(gateway.processId(), 0);
        // Each round has to leave nothing running, or the next round's messages would mix with the
        // work of this one. The route check is finished first, then the launched gateway is
        // stopped, and only then are the two objects destroyed.
        await(gateway.backgroundWork().drained());
        await(gateway.stop());
        manager.reset();
        standIn.reset();
    }
}

// The listener accepts connections but answers no health request, so there is no build to judge.
// That is the difference between the two announcements: "Reclaiming port" for a holder that fails
// to answer, "Recycling" for a gateway that answers but is not wanted.
TEST_F(LocalGatewayManagerTest, ReclaimsAPortHeldByAListenerThatIsNoGateway)
{
    install.installBundled(install.plan(QStringLiteral("healthy")));
    startStandIn({}, {QStringLiteral("--mode"), QStringLiteral("silentTcp")});
    LocalGatewayManager &gateway = makeManager(standIn->port());

    await(gateway.ensureRunning());

    EXPECT_EQ(messages.value(0), QStringLiteral("Reclaiming port %1\u2026").arg(standIn->port()));
    EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway started on port %1").arg(standIn->port()));
    EXPECT_TRUE(spinUntil([&] { return standIn->processId() == 0; }));
}

// The launched process exits at once in both attempts. The start announces the bundled gateway
// twice with one retry between, then gives up and puts the last line of the traceback in
// parentheses after the fallback text.
TEST_F(LocalGatewayManagerTest, ACrashingGatewayIsRetriedOnceAndItsFatalLineQuoted)
{
    install.installBundled(install.plan(QStringLiteral("crash"), QStringLiteral("crash")));
    const quint16 port = closedLoopbackPort();
    LocalGatewayManager &gateway = makeManager(port);
    MessageCapture log;

    await(gateway.ensureRunning());

    EXPECT_EQ(launchSteps(log), (std::vector<std::string>{"ensureRunning", "ensureRunning, retry"}));

    EXPECT_EQ(count(QStringLiteral("Retrying Duvo gateway on port %1\u2026").arg(port)), 1);
    EXPECT_EQ(count(text("Starting bundled Duvo gateway\u2026")), 2);
    EXPECT_EQ(gateway.lastMessage(), kFallback + QStringLiteral(" (ModuleNotFoundError: No module named 'fastapi')"));
}

// The crashing gateway writes its traceback to standard error and then an
// access line that reads like an error to standard output: the failure text
// quotes the traceback's last line, also where no log file can be made (the
// cache path is a regular file, which stops root too); the log of the step
// then says so in one line a launch, naming the folder and the reason.
TEST_F(LocalGatewayManagerTest, TheFatalLineComesFromStandardErrorWithOrWithoutALogFile)
{
    install.installBundled(install.plan(QStringLiteral("crash"), QStringLiteral("crash")));
    // A decoy: an access line with "500" and "Error" in it. Were standard output searched too, the
    // failure text could quote this line instead of the exception.
    qputenv("VELK_STANDIN_STDOUT_TEXT",
            "INFO:     127.0.0.1:51234 - \"GET /health HTTP/1.1\" 500 Internal Server Error");
    const QByteArray originalCache = qgetenv("XDG_CACHE_HOME");
    // A failing ASSERT returns from the test early. The guard puts the environment back on that
    // path too, so that later tests do not run with a cache path that is a regular file.
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_CACHE_HOME", originalCache);
        qunsetenv("VELK_STANDIN_STDOUT_TEXT");
    });
    const QString fileInTheWay = install.path() + QStringLiteral("/cache-is-a-file");
    {
        // The inner block closes the file at its end. Only its existence matters: a folder cannot
        // be created below a regular file.
        QFile file(fileInTheWay);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    struct Case {
        const char *name;
        QString cache;
    };
    for (const Case &c : {Case{"with its log file", QString::fromLocal8Bit(originalCache)},
                          Case{"the cache path a regular file", fileInTheWay}}) {
        SCOPED_TRACE(c.name);
        // Set before the manager is made and kept through the start, so that the launch and its
        // retry both meet the cache path of this case.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(c.cache));
        LocalGatewayManager &gateway = makeManager(closedLoopbackPort());
        // Gathers the lines of this one step so that the test can read them back. The note about a
        // missing log file is meant for the step's log and not for the message shown to the user,
        // which stays the same in both cases.
        const StepLog log = StepLog::gathering();
        await(gateway.ensureRunning(CancelToken(), log));
        EXPECT_EQ(gateway.lastMessage().toStdString(),
                  (kFallback + QStringLiteral(" (ModuleNotFoundError: No module named 'fastapi')")).toStdString());
        const QStringList noLogFile = log.lines().filter(QStringLiteral("log file"));
        if (c.cache == fileInTheWay) {
            // The first launch and its retry.
            ASSERT_EQ(noLogFile.size(), 2) << log.lines().join(QLatin1Char('\n')).toStdString();
            for (const QString &line : noLogFile) {
                EXPECT_TRUE(line.contains(QStringLiteral("gateway.log"))) << line.toStdString();
                EXPECT_TRUE(line.contains(fileInTheWay + QStringLiteral("/VELK/logs"))) << line.toStdString();
                EXPECT_TRUE(line.contains(QStringLiteral("Not a directory"))) << line.toStdString();
                // The system's reason is built into the line; a line break within it would make
                // one entry look like two in a log.
                EXPECT_FALSE(line.contains(QLatin1Char('\n')));
            }
        } else {
            EXPECT_EQ(noLogFile, QStringList());
            // The log file holds the traceback from standard error but not the access line, which
            // went to standard output. The marker from fileContents() fails the first of these
            // checks if the file is missing.
            const QByteArray written = fileContents(ServiceLog::path(QLatin1String(ServiceLog::kGateway)));
            EXPECT_TRUE(written.contains("ModuleNotFoundError")) << written.toStdString();
            EXPECT_FALSE(written.contains("GET /health")) << written.toStdString();
        }
        await(manager->stop());
        manager.reset();
    }
}

// With the product's own times: when nothing is found to launch and nothing
// listens on the port, no poll can succeed, and every wait ends at once with
// the launch's text instead of polling for 15.7 s (80 attempts) or 11.7 s
// (60) past the check's 10 s.
TEST_F(LocalGatewayManagerTest, NoGatewayToLaunchEndsAtOnceWithNotFound)
{
    const QString notFound = QStringLiteral("VELK gateway not found (bundle Resources or services/velk-api)");
    struct Case {
        const char *name;
        std::function<void()> prepare;
        Operation operation;
    };
    // Three ways for a start to find nothing, then the two restarts. In the third case mkpath()
    // creates a folder at the place where the executable is looked for, so a path that exists but
    // is no program must not be taken for one.
    const Case cases[] = {
        {"nothing installed", [] {}, &LocalGatewayManager::ensureRunning},
        {"setting names a missing path",
         [] {
             appSettings().setValue(QLatin1StringView(GatewayLaunching::kAPIRootSetting),
                                    QStringLiteral("/nonexistent/velk-api"));
         },
         &LocalGatewayManager::ensureRunning},
        {"resource folder without the executable",
         [this] { QDir().mkpath(install.resourceFolder() + QStringLiteral("/velk-gateway/velk-gateway")); },
         &LocalGatewayManager::ensureRunning},
        {"forced restart", [] {}, &LocalGatewayManager::forceRestart},
        {"recycle for WebRTC", [] {}, &LocalGatewayManager::recycleForVoiceWebRTC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        // The preparations add up: the setting made by the second case and the folder made by the
        // third are still there for the cases after them. In every case there is still nothing
        // that can be launched.
        c.prepare();
        LocalGatewayManager &gateway = makeManager(closedLoopbackPort(), GatewaySupervisorBounds{});
        QElapsedTimer clock;
        clock.start();
        // Default arguments are not available through a pointer to a member function, so the token
        // and the log are passed explicitly: a token that nobody cancels and a log that nobody
        // reads.
        await((gateway.*c.operation)(CancelToken(), StepLog()));
        const qint64 elapsed = clock.elapsed();
        std::cout << "[ figures  ] " << c.name << ": " << elapsed << " ms" << std::endl;
        EXPECT_EQ(gateway.lastMessage().toStdString(), notFound.toStdString());
        EXPECT_TRUE(messages.contains(notFound));
        EXPECT_FALSE(gateway.isManagingProcess());
        // Leaves room for a slow machine and is still far below the 11.7 s of the shorter
        // schedule, so a start or restart that polls to its end cannot pass.
        EXPECT_LT(elapsed, 3000) << "waited on although nothing could answer";
        manager.reset();
    }
}

// With the product's own times: a source tree whose interpreter fails at
// once (no uvicorn in its .venv). The start retries it once and, when the
// retry fails too, ends without waiting out its count; a restart, which has
// no retry, ends when its one launch has exited. Each text quotes the fatal
// line of the interpreter's standard error after its own fallback.
TEST_F(LocalGatewayManagerTest, AnInterpreterThatFailsAtOnceEndsTheWaitWithItsFatalLine)
{
    appSettings().setValue(QLatin1StringView(GatewayLaunching::kAPIRootSetting),
                           install.installFailingInterpreter(
                               "Traceback (most recent call last):\n"
                               "  File \"<frozen runpy>\", line 189, in _run_module_as_main\n"
                               "ModuleNotFoundError: No module named 'uvicorn'\n"));
    const QString fatal = QStringLiteral(" (ModuleNotFoundError: No module named 'uvicorn')");
    // `launches` covers both expectations on the count of attempts: 2 for the start, which
    // retries, and 1 for the restarts. The number of retry messages follows from it as launches -
    // 1, that is 1 and 0.
    struct Case {
        const char *name;
        Operation operation;
        QString message;
        int launches;
    };
    const Case cases[] = {
        {"start", &LocalGatewayManager::ensureRunning, kFallback + fatal, 2},
        {"forced restart", &LocalGatewayManager::forceRestart,
         QStringLiteral("Could not force-restart local gateway") + fatal, 1},
        {"recycle for WebRTC", &LocalGatewayManager::recycleForVoiceWebRTC,
         QStringLiteral("Could not recycle gateway for WebRTC") + fatal, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        // The wrapper appends to this file, so the runs of the previous case have to go before the
        // new ones can be counted. The result of remove() is ignored because there is no such file
        // before the first case.
        QFile::remove(install.wrapperRuns());
        const quint16 port = closedLoopbackPort();
        LocalGatewayManager &gateway = makeManager(port, GatewaySupervisorBounds{});
        QElapsedTimer clock;
        clock.start();
        await((gateway.*c.operation)(CancelToken(), StepLog()));
        const qint64 elapsed = clock.elapsed();
        std::cout << "[ figures  ] " << c.name << ": " << elapsed << " ms" << std::endl;
        EXPECT_EQ(gateway.lastMessage().toStdString(), c.message.toStdString());
        // One newline stands for one launch. An unreadable file counts as 0, which matches neither
        // expected number and so fails the test.
        EXPECT_EQ(fileContents(install.wrapperRuns()).count('\n'), c.launches);
        EXPECT_EQ(count(QStringLiteral("Retrying Duvo gateway on port %1\u2026").arg(port)), c.launches - 1);
        EXPECT_LT(elapsed, 5000) << "waited on after the launched interpreter had exited";
        await(manager->stop());
        manager.reset();
    }
}

// With the product's own times: a gateway that runs but answers /health
// only after 3 s is still waited for, by the start and by a restart.
TEST_F(LocalGatewayManagerTest, AGatewaySlowToAnswerIsWaitedForAtTheProductsPace)
{
    // Unlike the failing interpreter above, this process stays alive during the wait. The
    // supervisor has to tell "not ready yet" from "has exited" and may end the wait early for the
    // second alone.
    QJsonObject plan = install.plan(QStringLiteral("slowStart"));
    plan.insert(QStringLiteral("startDelayMs"), 3000);
    install.installBundled(plan);
    struct Case {
        const char *name;
        Operation operation;
        QString message;
    };
    const Case cases[] = {
        {"start", &LocalGatewayManager::ensureRunning, QStringLiteral("Duvo gateway started on port %1")},
        {"forced restart", &LocalGatewayManager::forceRestart, QStringLiteral("Duvo gateway restarted on port %1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        const quint16 port = closedLoopbackPort();
        LocalGatewayManager &gateway = makeManager(port, GatewaySupervisorBounds{});
        QElapsedTimer clock;
        clock.start();
        await((gateway.*c.operation)(CancelToken(), StepLog()));
        const qint64 elapsed = clock.elapsed();
        std::cout << "[ figures  ] " << c.name << ": " << elapsed << " ms" << std::endl;
        EXPECT_EQ(gateway.lastMessage().toStdString(), c.message.arg(port).toStdString());
        EXPECT_GE(elapsed, 3000);
        // A process that runs but does not listen yet is no reason for a second launch, which
        // would start the 3 s over again.
        EXPECT_EQ(count(QStringLiteral("Retrying Duvo gateway on port %1\u2026").arg(port)), 0);
        await(manager->backgroundWork().drained());
        await(manager->stop());
        manager.reset();
    }
}

// The first launch reports a wrong build and is recycled; the replacement reports the same one and
// is kept. Recycling again would bring up the same executable, so a limit of one replacement is
// what prevents an endless loop of launches.
TEST_F(LocalGatewayManagerTest, ASecondWrongBuildIsKeptWithoutTheRouteCheck)
{
    install.installBundled(install.plan(QStringLiteral("wrongBuild")));
    const quint16 port = closedLoopbackPort();
    LocalGatewayManager &gateway = makeManager(port);
    MessageCapture log;

    await(gateway.ensureRunning());

    EXPECT_EQ(launchSteps(log),
              (std::vector<std::string>{"ensureRunning", "ensureRunning, recycle for a wrong build"}));

    EXPECT_EQ(count(text("Recycling incompatible local gateway\u2026")), 1);
    EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway started on port %1").arg(port));
    // Read without draining first, so it shows that no route check was queued at all, and not just
    // that one has already finished. Such a check could otherwise recycle a gateway that was kept
    // on purpose.
    EXPECT_EQ(gateway.backgroundWork().pending(), 0);
}

// A health reply without a build field is handled like a wrong build: the gateway is healthy, but
// nothing shows that it fits, so it is recycled once.
TEST_F(LocalGatewayManagerTest, AGatewayWithoutABuildIsIncompatible)
{
    install.installBundled(install.plan(QStringLiteral("noBuild")));
    LocalGatewayManager &gateway = makeManager(closedLoopbackPort());
    await(gateway.ensureRunning());
    EXPECT_EQ(count(text("Recycling incompatible local gateway\u2026")), 1);
}

// The poll may be refused a moment before the gateway listens and the
// listener test succeed a moment after: that one retry is allowed, no more.
// The launched gateway binds its port just after a poll was refused and
// before the supervisor looks at the port, as a gateway that starts quickly
// does now and then: the listener is its own launch coming up, not one that
// fails to answer, and it gets the next poll instead of a second launch.
TEST_F(LocalGatewayManagerTest, AGatewayBindingJustAfterARefusedPollIsLaunchedOnce)
{
    QTemporaryDir gate;
    ASSERT_TRUE(gate.isValid());
    const QString listen = gate.filePath(QStringLiteral("listen"));
    QJsonObject plan = install.plan(QStringLiteral("healthy"));
    plan.insert(QStringLiteral("listenAfterFile"), listen);
    install.installBundled(plan);
    const quint16 port = closedLoopbackPort();
    LocalGatewayManager &gateway = makeManager(port);
    MessageCapture log;

    // The HTTP engine tells of an ended transfer before the request's own
    // waiter resumes: the gateway is let bind there, and the supervisor goes
    // on only once its port accepts connections.
    // The watch ends with the test's body: the teardown's own requests finish
    // after this frame is gone.
    bool bound = false;
    // Called for transfers that have ended, including ones this test does not care about. The
    // handler acts once, on the first refused request to the gateway's port after a launch; the
    // polls made before the launch are passed over because processId() is still 0.
    const HttpTransferWatch watch([&](const QUrl &url, bool refused) {
        if (bound || gateway.processId() == 0 || url.port() != port || !refused)
            return;
        // Opening for writing creates the file, and the temporary QFile closes it at the end of
        // the statement. The wait that follows blocks the thread on purpose: while it lasts the
        // supervisor cannot go on, so its look at the port comes after the gateway has bound it.
        QFile(listen).open(QIODevice::WriteOnly);
        bound = waitUntilAccepting(port, 10s);
    });

    await(gateway.ensureRunning());

    // Checked first, because without the forced timing a single launch would prove nothing: the
    // start might simply never have met a listener after a refused poll.
    ASSERT_TRUE(bound) << "the launched gateway never bound its port";
    EXPECT_EQ(launchSteps(log), (std::vector<std::string>{"ensureRunning"}));
    EXPECT_EQ(count(QStringLiteral("Retrying Duvo gateway on port %1\u2026").arg(port)), 0);
    EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway started on port %1").arg(port));
}

// A launched gateway that listens but never answers is still retried once:
// its listener was there before a poll that failed.
TEST_F(LocalGatewayManagerTest, ALaunchedGatewayThatListensWithoutAnsweringIsRetriedOnce)
{
    install.installBundled(install.plan(QStringLiteral("silentTcp")));
    const quint16 port = closedLoopbackPort();
    GatewaySupervisorBounds bounds = GatewaySupervisorBounds{}.scaled(kTimeScale);
    // A silent listener uses up the whole timeout of a poll, whereas a refused connection fails at
    // once. With 30 polls of 50 ms the waiting for replies adds up to 1.5 s for a full count.
    bounds.healthTimeout = 50ms;
    bounds.startAttempts = 30;
    LocalGatewayManager &gateway = makeManager(port, bounds);
    MessageCapture log;

    await(gateway.ensureRunning());

    EXPECT_EQ(launchSteps(log), (std::vector<std::string>{"ensureRunning", "ensureRunning, retry"}));
    EXPECT_EQ(count(QStringLiteral("Retrying Duvo gateway on port %1\u2026").arg(port)), 1);
    EXPECT_TRUE(gateway.lastMessage().startsWith(kFallback)) << gateway.lastMessage().toStdString();
}

// The delay of 1200 ms is well within the scaled pauses of 3140 ms, so the start has to succeed
// without giving up.
TEST_F(LocalGatewayManagerTest, ASlowStartIsWaitedFor)
{
    QJsonObject plan = install.plan(QStringLiteral("slowStart"));
    plan.insert(QStringLiteral("startDelayMs"), 1200);
    install.installBundled(plan);
    const quint16 port = closedLoopbackPort();
    LocalGatewayManager &gateway = makeManager(port);

    // Created right before the wait it observes. The supervisor must suspend between polls instead
    // of blocking the thread, or the application's window would freeze while a gateway starts.
    EventLoopChecker loop;
    await(gateway.ensureRunning());
    EXPECT_TRUE(loop.keptTurning());

    EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway started on port %1").arg(port));
    // One retry is tolerated, since on a busy machine a poll can fail at its short scaled timeout
    // although the gateway already listens.
    EXPECT_LE(count(QStringLiteral("Retrying Duvo gateway on port %1\u2026").arg(port)), 1);
}

// The start itself succeeds, because health and build are in order. The missing route, a 404 for
// GET /v1/translate, is noticed by the check that runs afterwards, and that check does the
// relaunch.
TEST_F(LocalGatewayManagerTest, TheBackgroundCheckRecyclesAGatewayMissingARoute)
{
    QJsonObject plan = install.plan(QStringLiteral("healthy"));
    plan.insert(QStringLiteral("config"),
                QJsonObject{{QStringLiteral("routes"),
                             QJsonObject{{QStringLiteral("GET /v1/translate"),
                                          QJsonObject{{QStringLiteral("status"), 404}}}}}});
    install.installBundled(plan);
    const quint16 port = closedLoopbackPort();
    LocalGatewayManager &gateway = makeManager(port);
    MessageCapture log;

    await(gateway.ensureRunning());
    EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway started on port %1").arg(port));
    // Taken before the background work is awaited. The check replaces the process during that
    // wait, and afterwards there would be no old id to compare with.
    const qint64 first = gateway.processId();
    await(gateway.backgroundWork().drained());

    // The replacement is started from the same plan and lacks the same route, yet there is no
    // third launch. The check replaces a gateway once and does not go round in circles over a
    // route that stays missing.
    EXPECT_EQ(launchSteps(log), (std::vector<std::string>{"ensureRunning", "the background route check"}));
    EXPECT_EQ(count(text("Recycling outdated local gateway\u2026")), 1);
    EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway restarted on port %1").arg(port));
    EXPECT_NE(gateway.processId(), first);
}

// The same incomplete gateway as in the test before, but a forced restart comes in while the check
// of the first gateway is still due. What that check finds no longer concerns the process now
// running, so it must not replace it.
TEST_F(LocalGatewayManagerTest, TheBackgroundCheckStandsDownWhenAnotherStepReplacedTheGateway)
{
    QJsonObject plan = install.plan(QStringLiteral("healthy"));
    plan.insert(QStringLiteral("config"),
                QJsonObject{{QStringLiteral("routes"),
                             QJsonObject{{QStringLiteral("GET /v1/translate"),
                                          QJsonObject{{QStringLiteral("status"), 404}}}}}});
    install.installBundled(plan);
    const quint16 port = closedLoopbackPort();
    LocalGatewayManager &gateway = makeManager(port);

    await(gateway.ensureRunning());
    // Called without draining in between. If the background work were awaited first, the check
    // would find its own gateway still in place and recycle it, as the previous test shows.
    await(gateway.forceRestart());
    const qint64 restarted = gateway.processId();
    await(gateway.backgroundWork().drained());

    // The restarted gateway lacks the route too, so a count of 0 comes from the check standing
    // down and not from a gateway that passed it.
    EXPECT_EQ(count(QString::fromUtf8("Recycling outdated local gateway\u2026")), 0);
    EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway restarted on port %1").arg(port));
    EXPECT_EQ(gateway.processId(), restarted);
}

// Both restarts replace whatever runs and differ in their messages. The first one meets an empty
// port, which shows that a forced restart works as a plain launch as well; the second has a
// gateway of the manager's own to end.
TEST_F(LocalGatewayManagerTest, RestartsOnRequest)
{
    install.installBundled(install.plan(QStringLiteral("healthy")));
    const quint16 port = closedLoopbackPort();
    LocalGatewayManager &gateway = makeManager(port);
    MessageCapture log;

    await(gateway.forceRestart());
    EXPECT_EQ(messages.value(0), text("Force-restarting Duvo gateway\u2026"));
    EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway restarted on port %1").arg(port));
    const qint64 first = gateway.processId();

    await(gateway.recycleForVoiceWebRTC());
    EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway ready for WebRTC on port %1").arg(port));
    EXPECT_NE(gateway.processId(), first);
    EXPECT_FALSE(processAlive(first));
    // Two requests, two launches: neither step may need a second attempt, and no background check
    // may add a launch of its own between them.
    EXPECT_EQ(launchSteps(log), (std::vector<std::string>{"forceRestart", "recycleForVoiceWebRTC"}));
}

// A launched gateway that never answers /health: left alone the start would
// poll it 80 times at the full health timeout. When the caller gives up, the
// pauses and polls are cut short and the step ends with its failure text.
TEST_F(LocalGatewayManagerTest, ACancelledStartRunsOutAtOnce)
{
    QJsonObject plan = install.plan(QStringLiteral("healthy"));
    plan.insert(QStringLiteral("config"),
                QJsonObject{
                    {QStringLiteral("routes"),
                     QJsonObject{{QStringLiteral("GET /health"), QJsonObject{{QStringLiteral("hang"), true}}}}}});
    install.installBundled(plan);
    const quint16 port = closedLoopbackPort();
    // Left unscaled, so that running through the whole count would take over a minute and the
    // effect of the cancellation is beyond doubt.
    GatewaySupervisorBounds bounds;
    bounds.healthTimeout = 1s;
    LocalGatewayManager &gateway = makeManager(port, bounds);

    CancelSource giveUp;
    // Fires after the launch, while the start is waiting for a reply that never comes. The timer
    // runs in the event loop that await() keeps turning, so no second thread is involved.
    QTimer::singleShot(1500ms, [&giveUp] { giveUp.cancel(); });
    QElapsedTimer clock;
    clock.start();
    await(gateway.ensureRunning(giveUp.token()));

    EXPECT_LT(clock.elapsed(), 20'000) << "80 polls of 1 s each were not cut short";
    EXPECT_TRUE(gateway.lastMessage().startsWith(kFallback)) << gateway.lastMessage().toStdString();
    // Giving up on the wait does not end the gateway: the manager still holds it, and it is
    // TearDown that stops it.
    EXPECT_TRUE(gateway.isManagingProcess());
}

// Two callers may ask for the gateway at the same moment, for instance two parts of the
// application as it starts. Without taking turns both would see an empty port and launch, and the
// second launch would end the child of the first.
TEST_F(LocalGatewayManagerTest, OverlappingCallsTakeTurns)
{
    install.installBundled(install.plan(QStringLiteral("healthy")));
    const quint16 port = closedLoopbackPort();
    LocalGatewayManager &gateway = makeManager(port);

    // QCoro tasks start running when they are called, not when they are awaited. Both steps are
    // therefore under way before the first await, which is what makes them overlap.
    QCoro::Task<void> first = gateway.ensureRunning();
    QCoro::Task<void> second = gateway.ensureRunning();
    await(std::move(first));
    await(std::move(second));

    // One launch (and at most the retry of a gateway that was listening and
    // still failed a poll, on a busy machine); the second call saw the first
    // one's gateway.
    const QString retry = QStringLiteral("Retrying Duvo gateway on port %1\u2026").arg(port);
    // Ties the launches to the retries: without a retry there is one announcement, with one retry
    // there are two. A second launch caused by the second call would break the equation.
    EXPECT_EQ(count(QString::fromUtf8("Starting bundled Duvo gateway\u2026")), 1 + count(retry));
    // The least there can be is the announcement, the success and the message of the second call.
    // The check also protects at(size() - 2) below from an index out of range.
    ASSERT_GE(messages.size(), 3);
    EXPECT_EQ(messages.at(messages.size() - 2), QStringLiteral("Duvo gateway started on port %1").arg(port));
    EXPECT_EQ(messages.last(), QStringLiteral("Local gateway already running"));
}

TEST_F(LocalGatewayManagerTest, ALaunchEndsTheChildItReplaces)
{
    QJsonObject plan = install.plan(QStringLiteral("slowStart"));
    plan.insert(QStringLiteral("startDelayMs"), 60000);
    install.installBundled(plan);
    GatewaySupervisorBounds bounds = GatewaySupervisorBounds{}.scaled(kTimeScale);
    bounds.startAttempts = 5;
    LocalGatewayManager &gateway = makeManager(closedLoopbackPort(), bounds);

    await(gateway.ensureRunning());
    // The fallback stands alone here. The child has neither printed a fatal line nor taken the
    // port, so there is no detail to add in parentheses.
    EXPECT_EQ(gateway.lastMessage(), kFallback);
    const qint64 first = gateway.processId();
    EXPECT_TRUE(processAlive(first)) << "giving up leaves the child running";

    await(gateway.ensureRunning());
    EXPECT_NE(gateway.processId(), first);
    // The old process may take a moment to go after the new one has been launched, so its end is
    // waited for rather than expected at once.
    EXPECT_TRUE(spinUntil([&] { return !processAlive(first); })) << "the replaced child was left behind";
}

// Destroying a manager is not the same as stopping it: the gateway stays up so that the next run
// of the application can pick it up again. Ending it takes an explicit stop() by the manager that
// launched it.
TEST_F(LocalGatewayManagerTest, TheGatewayOutlivesItsManagerUntilStopped)
{
    install.installBundled(install.plan(QStringLiteral("healthy")));
    const quint16 port = closedLoopbackPort();
    LocalGatewayManager &gateway = makeManager(port);
    await(gateway.ensureRunning());
    // Finished before the manager is destroyed, so that the id read next belongs to the gateway
    // that stays and is not about to change through a recycle.
    await(gateway.backgroundWork().drained());
    const qint64 pid = gateway.processId();
    manager.reset();
    // A signal sent during the destruction would take a moment to work. Looking at the process
    // right away could find it alive although it is already on its way out.
    spinFor(300ms);
    EXPECT_TRUE(processAlive(pid));

    // A new manager reuses it; stop() of a manager that launched nothing leaves it alone.
    LocalGatewayManager &next = makeManager(port);
    await(next.ensureRunning());
    EXPECT_EQ(next.lastMessage(), QStringLiteral("Local gateway already running"));
    await(next.stop());
    spinFor(200ms);
    EXPECT_TRUE(processAlive(pid));
    // This manager adopted the process and does not own it, so the stop() in TearDown would leave
    // it running as well. That is why the test ends the gateway itself with SIGTERM.
    EXPECT_FALSE(next.isManagingProcess());
    ::kill(pid_t(pid), SIGTERM);
}

// Two ways to fail a health check with a listener in place: bytes that are no HTTP reply, and a
// request that is accepted and never answered. Both have to end like a silent port holder, in a
// reclaim and a fresh launch.
TEST_F(LocalGatewayManagerTest, GarbageOrHangingGatewaysAreReclaimed)
{
    install.installBundled(install.plan(QStringLiteral("healthy")));
    const QJsonObject behaviours[] = {
        QJsonObject{{QStringLiteral("raw"), QStringLiteral("garbage, not HTTP\r\n")}},
        QJsonObject{{QStringLiteral("hang"), true}},
    };
    for (const QJsonObject &behaviour : behaviours) {
        messages.clear();
        startStandIn(QJsonObject{{QStringLiteral("routes"), QJsonObject{{QStringLiteral("GET /health"), behaviour}}}});
        LocalGatewayManager &gateway = makeManager(standIn->port());
        await(gateway.ensureRunning());
        EXPECT_EQ(messages.value(0), QStringLiteral("Reclaiming port %1\u2026").arg(standIn->port()));
        EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway started on port %1").arg(standIn->port()));
        await(gateway.backgroundWork().drained());
        await(gateway.stop());
        manager.reset();
        standIn.reset();
    }
}

// A listener the supervisor may not end: the failure names it and it lives on.
TEST_F(LocalGatewayManagerTest, APortHeldByAnotherUserEndsInAFailureNamingTheListener)
{
    install.installBundled(install.plan(QStringLiteral("healthy")));
    const quint16 port = closedLoopbackPort();
    if (!ForeignListener::canSwitchUsers())
        GTEST_SKIP() << "needs root to run a listener as another user";
    ForeignListener foreign(port);
    ASSERT_TRUE(foreign.isRunning()) << foreign.failure().toStdString();
    GatewaySupervisorBounds bounds = GatewaySupervisorBounds{}.scaled(kTimeScale);
    // The foreign listener keeps the port for the whole test, so each poll may run into its
    // timeout. A short one keeps the two rounds of polling brief.
    bounds.healthTimeout = 50ms;
    LocalGatewayManager &gateway = makeManager(port, bounds);

    QElapsedTimer clock;
    clock.start();
    await(gateway.ensureRunning());

    EXPECT_EQ(messages.value(0), QStringLiteral("Reclaiming port %1\u2026").arg(port));
    EXPECT_EQ(count(QStringLiteral("Retrying Duvo gateway on port %1\u2026").arg(port)), 1);
    const QString expected = kFallback + QStringLiteral(" (ERROR: bind 127.0.0.1:%1 failed: ").arg(port);
    EXPECT_TRUE(gateway.lastMessage().startsWith(expected)) << gateway.lastMessage().toStdString();
    EXPECT_TRUE(gateway.lastMessage().endsWith(
        QStringLiteral(" \u00b7 port %1: velk-gateway pid=%2)").arg(port).arg(foreign.processId())))
        << gateway.lastMessage().toStdString();
    EXPECT_TRUE(processAlive(foreign.processId()));
    EXPECT_LT(clock.elapsed(), 30000);
}

// Nothing to launch, but the port is held by a listener that cannot be
// ended (another user's): it might still answer, so the start keeps the
// whole schedule and its one retry, and the failure text names it.
TEST_F(LocalGatewayManagerTest, NothingToLaunchBesideAListenerThatStaysWaitsOutTheCount)
{
    const quint16 port = closedLoopbackPort();
    if (!ForeignListener::canSwitchUsers())
        GTEST_SKIP() << "needs root to run a listener as another user";
    ForeignListener foreign(port);
    ASSERT_TRUE(foreign.isRunning()) << foreign.failure().toStdString();
    GatewaySupervisorBounds bounds = GatewaySupervisorBounds{}.scaled(kTimeScale);
    bounds.healthTimeout = 50ms;
    LocalGatewayManager &gateway = makeManager(port, bounds);

    // The lower bound at the end follows from the schedule: 50 + 100 + 150 + 77 * 200 = 15700 ms,
    // scaled 3140 ms, less 50 ms of tolerance for rounding in the timers, so at least 3090 ms have
    // to pass.
    QElapsedTimer clock;
    clock.start();
    await(gateway.ensureRunning());

    EXPECT_EQ(messages.value(0), QStringLiteral("Reclaiming port %1\u2026").arg(port));
    EXPECT_EQ(count(QStringLiteral("Retrying Duvo gateway on port %1\u2026").arg(port)), 1);
    // Once for the first attempt and once for the retry. Elsewhere this message ends the wait at
    // once; here the listener on the port keeps the supervisor polling.
    EXPECT_EQ(count(QStringLiteral("VELK gateway not found (bundle Resources or services/velk-api)")), 2);
    // Nothing was launched, so there is no fatal line to quote and the parentheses hold the
    // listener alone.
    EXPECT_EQ(gateway.lastMessage().toStdString(),
              (kFallback + QStringLiteral(" (port %1: velk-gateway pid=%2)").arg(port).arg(foreign.processId()))
                  .toStdString());
    // 80 pauses of 50, 100, 150, 200, 200 … ms, scaled.
    EXPECT_GE(clock.elapsed(), qint64(15700 * kTimeScale) - 50);
    EXPECT_TRUE(processAlive(foreign.processId()));
}

// The supervisor finds the holder of a port with lsof. Without that tool it knows that the port is
// taken but not by whom, so it must leave the holder alone and say in the failure text why it
// could not do more.
TEST_F(LocalGatewayManagerTest, WithoutLsofTheFailureSaysSo)
{
    install.installBundled(install.plan(QStringLiteral("healthy")));
    startStandIn({}, {QStringLiteral("--mode"), QStringLiteral("silentTcp")});
    const quint16 port = standIn->port();
    GatewaySupervisorBounds bounds = GatewaySupervisorBounds{}.scaled(kTimeScale);
    bounds.healthTimeout = 50ms;
    LocalGatewayManager &gateway = makeManager(port, bounds);

    QTemporaryDir empty;
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", empty.path().toLocal8Bit());
    await(gateway.ensureRunning());
    qputenv("PATH", path);

    EXPECT_EQ(messages.value(0), QStringLiteral("Reclaiming port %1\u2026").arg(port));
    EXPECT_TRUE(gateway.lastMessage().startsWith(kFallback)) << gateway.lastMessage().toStdString();
    EXPECT_TRUE(gateway.lastMessage().endsWith(
        QStringLiteral("port %1: cannot list listeners \u2014 lsof: not found on PATH)").arg(port)))
        << gateway.lastMessage().toStdString();
    EXPECT_NE(standIn->processId(), 0) << "nothing may be killed on a guess";
}

// A real gateway's tool list with schemas, or a chatty /health, runs far
// past 64 KiB: the replies are judged by their status, so such a gateway is
// kept, also when another program started it.
TEST_F(LocalGatewayManagerTest, AGatewayWithLongRepliesIsKeptWhoeverStartedIt)
{
    install.installBundled(install.plan(QStringLiteral("healthy"), QStringLiteral("bundled")));
    // 70 * 1000 bytes is just above 64 KiB, which is 65536. The chunked variant goes further and
    // sends no total length in advance, so the size cannot be judged from a header.
    const QJsonObject tools70KB{
        {QStringLiteral("GET /v1/mcp/tools"), QJsonObject{{QStringLiteral("bodyBytes"), 70 * 1000}}}};
    const QJsonObject tools200KBChunked{
        {QStringLiteral("GET /v1/mcp/tools"),
         QJsonObject{{QStringLiteral("bodyBytes"), 200 * 1000}, {QStringLiteral("chunked"), true}}}};
    struct Case {
        const char *name;
        QJsonObject config;
    };
    const Case cases[] = {
        {"tool list of 70 KB", QJsonObject{{QStringLiteral("routes"), tools70KB}}},
        {"health reply of 100 KB", QJsonObject{{QStringLiteral("healthPaddingBytes"), 100 * 1000}}},
        {"both, the tool list chunked",
         QJsonObject{{QStringLiteral("healthPaddingBytes"), 100 * 1000},
                     {QStringLiteral("routes"), tools200KBChunked}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        QJsonObject config = c.config;
        // Added to each case, so that the length of the replies is the one unusual thing about the
        // gateway. With another build it would be recycled for that reason and the test would show
        // nothing.
        config.insert(QStringLiteral("build"), kBuild);
        startStandIn(config);
        const qint64 pid = standIn->processId();
        LocalGatewayManager &gateway = makeManager(standIn->port());

        await(gateway.ensureRunning());
        await(gateway.backgroundWork().drained());

        EXPECT_EQ(messages, QStringList{QStringLiteral("Local gateway already running")});
        EXPECT_EQ(standIn->processId(), pid);
        EXPECT_TRUE(processAlive(pid));
        EXPECT_TRUE(install.record(QStringLiteral("bundled")).isEmpty()) << "a gateway was launched";
        // Exactly one request means that the background check really reached the long reply and
        // accepted it at the first attempt.
        EXPECT_EQ(standIn->requests(QStringLiteral("GET"), QStringLiteral("/v1/mcp/tools")).size(), 1);
        await(gateway.stop());
        manager.reset();
        standIn.reset();
    }
}

// The build check reads the health reply up to the probes' bound; a longer
// one is still a reply (healthy), but its build is not known.
TEST_F(LocalGatewayManagerTest, AHealthReplyBeyondTheBoundIsHealthyButOfNoKnownBuild)
{
    install.installBundled(install.plan(QStringLiteral("healthy")));
    startStandIn(
        QJsonObject{{QStringLiteral("build"), kBuild}, {QStringLiteral("healthPaddingBytes"), 9 * 1024 * 1024}});
    // The stand-in writes each 9 MiB reply anew: on a busy machine that
    // takes longer than the scaled health timeout.
    GatewaySupervisorBounds bounds = GatewaySupervisorBounds{}.scaled(kTimeScale);
    bounds.healthTimeout = 20s;
    LocalGatewayManager &gateway = makeManager(standIn->port(), bounds);

    await(gateway.ensureRunning());

    EXPECT_EQ(messages.value(0), text("Recycling outdated local gateway\u2026"));
    // A reclaim would mean that the health check itself had failed. The long reply has to count as
    // an answer, so the gateway is replaced for its build and not as a listener that is silent.
    EXPECT_EQ(count(QStringLiteral("Reclaiming port %1\u2026").arg(standIn->port())), 0);
    EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway started on port %1").arg(standIn->port()));
}

// The background check is still waiting for a route when the teardown stops
// the gateway, and a relaunched gateway would bind only a while later: once
// stop() has returned, nothing of the manager's starts again.
TEST_F(LocalGatewayManagerTest, AStopMakesThePendingRouteCheckStandDownForGood)
{
    QJsonObject plan = withRoutes(install.plan(QStringLiteral("slowStart")),
                                  QJsonObject{{QStringLiteral("GET /v1/translate"),
                                               QJsonObject{{QStringLiteral("hang"), true}}}});
    // Makes a wrongly relaunched gateway hard to overlook by its process and easy to miss by its
    // port: for a second it would run without listening. The last check therefore looks for child
    // processes.
    plan.insert(QStringLiteral("startDelayMs"), 1000);
    install.installBundled(plan);
    const quint16 port = closedLoopbackPort();
    LocalGatewayManager &gateway = makeManager(port);

    await(gateway.ensureRunning());
    ASSERT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway started on port %1").arg(port));
    // Waits until the check has sent its request and hangs on the reply. A stop before that moment
    // would test a check that had not begun, which is a different and easier case.
    ASSERT_TRUE(spinUntil([&] { return requestsOn(port, QStringLiteral("/v1/translate")).pending == 1; }))
        << "the background check never asked for the route";

    // The order is the reverse of the other tests. Draining first would let the hanging request
    // run into its timeout, and the check would then recycle the gateway before the stop.
    await(gateway.stop());
    await(gateway.backgroundWork().drained());

    EXPECT_EQ(count(text("Recycling outdated local gateway\u2026")), 0);
    EXPECT_EQ(gateway.processId(), 0);
    EXPECT_FALSE(gateway.isManagingProcess());
    EXPECT_TRUE(ownChildren().isEmpty()) << "a gateway was started after the stop";
}

// A gateway that ignores SIGTERM and does not listen yet: ended by stop()
// before it returns, and when replaced by a launch, killed by the follow-up
// that the manager's detached work owns.
TEST_F(LocalGatewayManagerTest, AGatewayThatIgnoresTheRequestToEndIsKilled)
{
    // Two properties are combined: the process takes no notice of SIGTERM, and for a minute it
    // does not listen, so it cannot be found through the port either. Ending it takes the
    // remembered process and a stronger signal.
    QJsonObject plan = install.plan(QStringLiteral("slowStart"));
    plan.insert(QStringLiteral("startDelayMs"), 60000);
    plan.insert(QStringLiteral("ignoreTerm"), true);
    install.installBundled(plan);
    GatewaySupervisorBounds bounds = GatewaySupervisorBounds{}.scaled(kTimeScale);
    // The gateway cannot become healthy in the time of this test, so the starts are bound to give
    // up. Three polls are enough to get there and keep both of them short.
    bounds.startAttempts = 3;
    LocalGatewayManager &gateway = makeManager(closedLoopbackPort(), bounds);

    await(gateway.ensureRunning());
    const qint64 first = gateway.processId();
    ASSERT_TRUE(processAlive(first));
    await(gateway.ensureRunning());
    const qint64 second = gateway.processId();
    ASSERT_NE(second, first);
    // The second start does not have to wait until the stubborn predecessor is dead; the kill that
    // follows is background work. Looking at the first process before the drain could still find
    // it alive.
    await(gateway.backgroundWork().drained());
    EXPECT_FALSE(processAlive(first)) << "the replaced gateway outlived its follow-up";

    // The stop is held to a stricter rule than the replacement: when it returns the process has to
    // be gone, with no drain in between. The ASSERT makes sure there was a living process for it
    // to end.
    ASSERT_TRUE(processAlive(second));
    await(gateway.stop());
    EXPECT_FALSE(processAlive(second)) << "stop() returned with its gateway still running";
    EXPECT_EQ(gateway.processId(), 0);
}

} // namespace
