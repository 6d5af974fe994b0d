// The gateway.start and database bodies with the real supervisor, the real
// probes and stand-in gateways; and a check timeout while the supervisor polls.
#include "runner/bodies/GatewayBodies.h"
#include "update/UpdateService.h"

#include "app/AppServices.h"
#include "runner/DiagRunner.h"

#include "fixtures/GatewayInstall.h"
#include "fixtures/StandInGateway.h"
#include "probes/ProbeService.h"
#include "services/gateway/LocalGatewayManager.h"
#include "support/FakeKeys.h"
#include "support/FakeRunnerView.h"
#include "support/ProcessTable.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <QUrl>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSettings>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

const QString kBuild = QStringLiteral("1.4.0.77");
// A store path inside the gateway's own installation. It is handed to gateways as plain text in
// their configuration or replies; the bodies answer it with a restart or, where that is ruled out
// or did not help, with a failure.
const QString kBundledPath = QStringLiteral("/opt/velk-gateway/_internal/data/velk.db");
// gateway.start appends this to the row's detail once the data is known to lie outside the
// installation. The log keeps the supervisor's message without it, so detail and log are compared
// separately.
const QString kSuffix = QString::fromUtf8(" \u00b7 data \u2192 Application Support");

class GatewayBodiesTest : public ::testing::Test {
protected:
    // Settings are kept between tests and can hold an API root that changes what gets launched, so
    // each test starts from cleared ones. The environment variable has to be set before a gateway
    // is started, since a child process takes its environment at launch.
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        QSettings(QStringLiteral("VELK"), QStringLiteral("VELK Diags")).clear();
        qputenv("VELK_STANDIN_EXIT_WITH_PARENT", "1");
        view.startGateway = true;
    }

    void TearDown() override
    {
        // The manager is null here when a test never made one or has already stopped and reset its
        // own.
        if (manager) {
            await(manager->backgroundWork().drained());
            await(manager->stop());
            manager.reset();
        }
        standIn.reset();
        // A gateway left running fails the test that left it, instead of disturbing a later one.
        EXPECT_TRUE(noChildrenLeft());
        qunsetenv("VELK_STANDIN_EXIT_WITH_PARENT");
    }

    // Makes the manager that later calls of run() use. A second call replaces the first manager,
    // and a returned reference is good only until the manager is replaced or reset.
    LocalGatewayManager &makeManager(quint16 port)
    {
        LocalGatewayManagerOptions options;
        options.port = port;
        options.locations = install.locations();
        options.expectedBuild = kBuild;
        // The supervisor's time bounds shrink to a fifth of their defaults, so tests in which a
        // gateway fails to come up stay short.
        options.bounds = GatewaySupervisorBounds{}.scaled(0.2);
        manager = std::make_unique<LocalGatewayManager>(std::move(options));
        return *manager;
    }

    // Starts a gateway process that the manager did not launch, so the manager finds it already on
    // its port. The helper returns void because ASSERT_TRUE needs that; callers read the port and
    // process id from the member.
    void startStandIn(const QJsonObject &config)
    {
        StandInGatewayOptions options;
        options.config = config;
        standIn = std::make_unique<StandInGateway>(options);
        ASSERT_TRUE(standIn->isRunning()) << standIn->error().toStdString();
    }

    // Built anew for each run, so it names the current manager. The cancel token is a fresh one
    // that nothing here cancels, which means a body runs to its own end.
    CheckContext context()
    {
        return CheckContext{view,          keys,    probes,      *manager, detached, Endpoints::production(),
                            CancelToken(), updates, AppVersion{}};
    }

    // Takes either body by function pointer, as both share one signature. The context is a named
    // local and so stays alive until await has returned the finished coroutine's outcome.
    CheckOutcome run(QCoro::Task<CheckOutcome> (*body)(CheckContext))
    {
        const CheckContext named = context();
        return await(body(named));
    }

    // Members are destroyed in reverse order, so the installation on disk outlives the manager
    // that launches from it, even when TearDown has not reset the manager.
    GatewayInstall install;
    FakeRunnerView view;
    FakeKeys keys;
    LiveProbes probes{Endpoints::production()};
    DetachedWork detached;
    // Never asked by the gateway bodies.
    SiteUpdateService updates{Endpoints::production()};
    std::unique_ptr<StandInGateway> standIn;
    std::unique_ptr<LocalGatewayManager> manager;
};

// One manager serves both halves: first a healthy gateway is on its port, then nothing is. With
// the switch off the body may report either state but may not launch anything.
TEST_F(GatewayBodiesTest, StartSwitchOffOnlyLooks)
{
    view.startGateway = false;
    startStandIn(QJsonObject{{QStringLiteral("build"), kBuild}});
    makeManager(standIn->port());
    const CheckOutcome healthy = run(bodies::gatewayStart);
    EXPECT_EQ(healthy.status, DiagStatus::Pass);
    EXPECT_EQ(healthy.detail, QStringLiteral("Skipped start; gateway already healthy"));
    EXPECT_EQ(healthy.log, QString());
    // With the switch off a healthy /health answer is enough: the store is not asked for its path.
    // The reuse test below, with the switch on, counts two such requests.
    EXPECT_TRUE(standIn->requests(QStringLiteral("POST"), QStringLiteral("/v1/store/check")).isEmpty());

    standIn.reset();
    const CheckOutcome down = run(bodies::gatewayStart);
    EXPECT_EQ(down.status, DiagStatus::Fail);
    EXPECT_EQ(down.detail, QStringLiteral("Start gateway disabled and /health not OK"));
    EXPECT_EQ(manager->processId(), 0) << "nothing is started with the switch off";
}

// A healthy gateway with the expected build and its default store path is kept, so the message is
// "already running" and the suffix confirms where the data lies.
TEST_F(GatewayBodiesTest, StartReusesAHealthyGatewayWithItsDataInApplicationSupport)
{
    startStandIn(QJsonObject{{QStringLiteral("build"), kBuild}});
    makeManager(standIn->port());
    const CheckOutcome outcome = run(bodies::gatewayStart);
    EXPECT_EQ(outcome.status, DiagStatus::Pass);
    EXPECT_EQ(outcome.detail, QStringLiteral("Local gateway already running") + kSuffix);
    EXPECT_EQ(outcome.log, QStringLiteral("Local gateway already running"));
    // The count is exact, so an added or dropped look at the store shows up here.
    EXPECT_EQ(standIn->requests(QStringLiteral("POST"), QStringLiteral("/v1/store/check")).size(), 2);
}

// The gateway on the port is healthy, yet its store path alone is reason to replace it. The
// installed plan gives the supervisor something to launch, and the new gateway takes over the same
// port.
TEST_F(GatewayBodiesTest, StartRestartsAGatewayKeepingItsDataInItsInstallation)
{
    install.installBundled(install.plan(QStringLiteral("healthy")));
    startStandIn(QJsonObject{{QStringLiteral("build"), kBuild}, {QStringLiteral("storePath"), kBundledPath}});
    makeManager(standIn->port());
    const CheckOutcome outcome = run(bodies::gatewayStart);
    EXPECT_EQ(outcome.status, DiagStatus::Pass);
    EXPECT_EQ(outcome.detail, QStringLiteral("Duvo gateway restarted on port %1").arg(standIn->port()) + kSuffix);
    // The old process is waited for, because its exit may be noticed only after the body has
    // returned.
    EXPECT_TRUE(spinUntil([&] { return standIn->processId() == 0; })) << "the bundled-data gateway still runs";
}

// The launched gateway is itself configured with the installation path, so a restart cannot cure
// it. The body has to end in a failure rather than restart again.
TEST_F(GatewayBodiesTest, StartFailsWhenTheRestartedGatewayStillUsesItsInstallationData)
{
    QJsonObject plan = install.plan(QStringLiteral("healthy"));
    plan.insert(QStringLiteral("config"), QJsonObject{{QStringLiteral("storePath"), kBundledPath}});
    install.installBundled(plan);
    // Nothing listens here at first, so every gateway in this test comes from the installed plan.
    const quint16 port = closedLoopbackPort();
    makeManager(port);
    const CheckOutcome outcome = run(bodies::gatewayStart);
    EXPECT_EQ(outcome.status, DiagStatus::Fail);
    EXPECT_EQ(outcome.detail, QStringLiteral("Still on bundled gateway data path after restart"));
    // The log carries the supervisor's restart message although the row fails: the relaunch
    // worked, and only the data path was wrong.
    EXPECT_EQ(outcome.log, QStringLiteral("Duvo gateway restarted on port %1").arg(port));
}

// Nothing to launch, or a gateway that crashes at its launch and its retry:
// the supervisor's message is the detail and the log.
TEST_F(GatewayBodiesTest, StartFailsWithTheSupervisorsMessage)
{
    // The expected message is compared with both the detail and the log.
    struct Case {
        const char *name;
        bool installCrashing;
        QString message;
    };
    // The order is needed. Both cases share one installation, and the crashing gateway stays in it
    // once installed, so the case with nothing to launch has to come first.
    const Case cases[] = {
        {"nothing to launch", false, QStringLiteral("VELK gateway not found (bundle Resources or services/velk-api)")},
        {"a gateway that crashes", true,
         QString::fromUtf8("Could not start local gateway \u2014 see docs/INSTALL.md or run ./scripts/dev-up.sh"
                           " (ModuleNotFoundError: No module named 'fastapi')")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.installCrashing)
            install.installBundled(install.plan(QStringLiteral("crash")));
        // Each case gets its own manager and its own unused port, so no message or process carries
        // over from the case before.
        makeManager(closedLoopbackPort());
        const CheckOutcome outcome = run(bodies::gatewayStart);
        EXPECT_EQ(outcome.status, DiagStatus::Fail);
        EXPECT_EQ(outcome.detail.toStdString(), c.message.toStdString());
        EXPECT_EQ(outcome.log.toStdString(), c.message.toStdString());
        // The manager is stopped before it is destroyed, as in TearDown, which then finds a null
        // pointer and skips its own part.
        await(manager->stop());
        manager.reset();
    }
}

TEST_F(GatewayBodiesTest, DatabaseReportsAReadyAndANotReadyStore)
{
    view.startGateway = false;
    startStandIn(QJsonObject{{QStringLiteral("build"), kBuild}});
    makeManager(standIn->port());
    const CheckOutcome ready = run(bodies::database);
    EXPECT_EQ(ready.status, DiagStatus::Pass);

    // A reply with ready set to false. The message and the path are joined by a middle dot in the
    // detail: "Store locked" and the path give "Store locked · /home/u/VELK/velk.db".
    const QJsonObject notReady{{QStringLiteral("json"),
                                QJsonObject{{QStringLiteral("ready"), false},
                                            {QStringLiteral("message"), QStringLiteral("Store locked")},
                                            {QStringLiteral("path"), QStringLiteral("/home/u/VELK/velk.db")}}}};
    ASSERT_TRUE(standIn->setRoute(QStringLiteral("POST /v1/store/check"), notReady));
    const CheckOutcome locked = run(bodies::database);
    EXPECT_EQ(locked.status, DiagStatus::Fail);
    EXPECT_EQ(locked.detail, QString::fromUtf8("Store locked \u00b7 /home/u/VELK/velk.db"));
    // A store that is not ready does not lead to a launch here.
    EXPECT_EQ(manager->processId(), 0);
}

// With the switch on, database brings a missing gateway up first. A pass shows that the probe ran
// against the new gateway, and the last message shows that it came through the restart path.
TEST_F(GatewayBodiesTest, DatabaseRestartsADownGatewayBeforeTheProbe)
{
    install.installBundled(install.plan(QStringLiteral("healthy")));
    const quint16 port = closedLoopbackPort();
    makeManager(port);
    const CheckOutcome outcome = run(bodies::database);
    EXPECT_EQ(outcome.status, DiagStatus::Pass) << outcome.detail.toStdString();
    EXPECT_EQ(manager->lastMessage(), QStringLiteral("Duvo gateway restarted on port %1").arg(port));
}

// The same store path that causes a restart with the switch on is only reported here.
TEST_F(GatewayBodiesTest, DatabaseWithSwitchOffNeverRestartsForBundledData)
{
    view.startGateway = false;
    startStandIn(QJsonObject{{QStringLiteral("build"), kBuild}, {QStringLiteral("storePath"), kBundledPath}});
    makeManager(standIn->port());
    const CheckOutcome outcome = run(bodies::database);
    EXPECT_EQ(outcome.status, DiagStatus::Fail);
    EXPECT_TRUE(outcome.detail.startsWith(QLatin1String("Gateway using bundled _internal data")))
        << outcome.detail.toStdString();
    // An empty last message means the supervisor was not asked to do anything, a stronger sign
    // than the row's status alone.
    EXPECT_EQ(manager->lastMessage(), QString());
}

// The store probe names the gateway's installation data although the look
// before it did not: one forced restart and one more probe, whose outcome is
// the check's, pass or fail; never a third.
TEST_F(GatewayBodiesTest, DatabaseRestartsOnceForInstallationDataAndReportsTheSecondProbe)
{
    // ready is true on purpose: the path alone has to turn this reply into a restart or a failure.
    const QJsonObject bundledStore{{QStringLiteral("ready"), true}, {QStringLiteral("path"), kBundledPath}};
    // The cases differ in the relaunched gateway's store path, which decides the outcome of the
    // second probe. The first gateway behaves alike in both.
    struct Case {
        const char *name;
        QString relaunchedStorePath; // empty: the launched gateway's default
        DiagStatus status;
        QString detailStart;
    };
    const Case cases[] = {
        {"the relaunched gateway keeps its data in Application Support", QString(), DiagStatus::Pass,
         QStringLiteral("Database ready")},
        {"the relaunched gateway still uses its installation data", kBundledPath, DiagStatus::Fail,
         QStringLiteral("Gateway using bundled _internal data")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject plan = install.plan(QStringLiteral("healthy"));
        // Without this entry the plan keeps the launched gateway's default path, which is the
        // passing case.
        if (!c.relaunchedStorePath.isEmpty())
            plan.insert(QStringLiteral("config"), QJsonObject{{QStringLiteral("storePath"), c.relaunchedStorePath}});
        install.installBundled(plan);
        // The first store request (the body's look at the path) gets the
        // gateway's own answer; the probe after it names the installation.
        startStandIn(QJsonObject{{QStringLiteral("build"), kBuild},
                                 {QStringLiteral("routes"),
                                  QJsonObject{{QStringLiteral("POST /v1/store/check"),
                                               QJsonObject{{QStringLiteral("after"), 1},
                                                           {QStringLiteral("json"), bundledStore}}}}}});
        const qint64 first = standIn->processId();
        LocalGatewayManager &gateway = makeManager(standIn->port());
        QStringList messages;
        // Connected before the run so that no message is missed. The manager is also the context
        // object, so the connection ends with it, and it is reset below while the list it writes
        // to still exists.
        QObject::connect(&gateway, &LocalGatewayManager::lastMessageChanged, &gateway,
                         [&messages](const QString &message) { messages << message; });

        const CheckOutcome outcome = run(bodies::database);

        EXPECT_EQ(outcome.status, c.status) << outcome.detail.toStdString();
        EXPECT_TRUE(outcome.detail.startsWith(c.detailStart)) << outcome.detail.toStdString();
        // The last message could not tell one restart from two, so the forced restarts are
        // counted.
        EXPECT_EQ(messages.count(QString::fromUtf8("Force-restarting Duvo gateway\u2026")), 1);
        EXPECT_EQ(gateway.lastMessage(), QStringLiteral("Duvo gateway restarted on port %1").arg(standIn->port()));
        EXPECT_TRUE(spinUntil([&] { return !processAlive(first); })) << "the gateway with installation data was kept";
        EXPECT_NE(gateway.processId(), 0);
        await(gateway.backgroundWork().drained());
        await(gateway.stop());
        manager.reset();
        standIn.reset();
    }
}

// A check timeout while the supervisor polls a launched gateway that never
// answers /health: the loop does not stop at the cancellation but runs out
// its count, and its pauses (80 of them, 15.7 s in all) and polls are cut
// short, so the row ends soon after its timeout.
TEST(GatewayStartTimeout, TheSupervisorLoopRunsOutItsCountWithoutWaiting)
{
    // This test has no fixture, so it does the settings, environment and leftover checks itself.
    QSettings(QStringLiteral("VELK"), QStringLiteral("VELK Diags")).clear();
    qputenv("VELK_STANDIN_EXIT_WITH_PARENT", "1");
    GatewayInstall install;
    // The launched process runs, but its /health route hangs, so the supervisor sees neither an
    // answer nor an exit and keeps polling.
    QJsonObject plan = install.plan(QStringLiteral("healthy"));
    plan.insert(QStringLiteral("config"),
                QJsonObject{
                    {QStringLiteral("routes"),
                     QJsonObject{{QStringLiteral("GET /health"), QJsonObject{{QStringLiteral("hang"), true}}}}}});
    install.installBundled(plan);
    // The bounds are left at their defaults, unlike in the fixture above, so the pauses would have
    // their full length if the cancellation did not shorten them.
    LocalGatewayManagerOptions gateway;
    gateway.port = closedLoopbackPort();
    gateway.locations = install.locations();
    DiagRunnerOptions options;
    options.services.keys = std::make_shared<FakeKeys>();
    // The runner's options own the manager from here on, so the test reaches it through
    // runner.gateway().
    options.services.gateway = std::make_unique<LocalGatewayManager>(gateway);
    // The 10 s timeout of gateway.start lasts 0.5 s.
    options.timeoutSecond = 50ms;
    // The options hold a unique_ptr and cannot be copied, so they are moved in and not used again.
    DiagRunner runner(withAppServices(std::move(options)));

    QElapsedTimer clock;
    clock.start();
    await(runner.run(DiagCheckID::GatewayStart));

    const DiagResult row = runner.result(DiagCheckID::GatewayStart);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    // The row names the nominal limit. With a second lasting 50 ms, the 10 s end after 0.5 s of
    // real time.
    EXPECT_EQ(row.detail, QStringLiteral("Timed out after 10s"));
    // The bound lies far above the 0.5 s timeout, to leave room for slow machines, and far below
    // the 15.7 s of full pauses.
    EXPECT_LT(clock.elapsed(), 8000) << "the pauses after the timeout were taken in full";
    // The supervisor's own failure message shows that its loop came to its normal end after the
    // row had timed out.
    EXPECT_TRUE(runner.gateway().lastMessage().startsWith(
        QString::fromUtf8("Could not start local gateway \u2014 see docs/INSTALL.md or run ./scripts/dev-up.sh")))
        << runner.gateway().lastMessage().toStdString();
    // The hanging gateway may still be alive, so it is stopped before the children are counted.
    await(runner.gateway().stop());
    EXPECT_TRUE(noChildrenLeft());
    qunsetenv("VELK_STANDIN_EXIT_WITH_PARENT");
}

// The rows of gateway.start and database with the real supervisor at its
// own times and the checks' own 10 s limits: a gateway that cannot start is
// told at once with its cause, never as the check's time-out.
class GatewayRowsTest : public ::testing::Test {
protected:
    // Neither the supervisor's bounds nor the length of a second is scaled here. The port has
    // nothing listening, so what a test installs or configures decides what the runner finds.
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        QSettings(QStringLiteral("VELK"), QStringLiteral("VELK Diags")).clear();
        qputenv("VELK_STANDIN_EXIT_WITH_PARENT", "1");
        LocalGatewayManagerOptions gateway;
        gateway.port = closedLoopbackPort();
        gateway.locations = install.locations();
        gateway.expectedBuild = kBuild;
        DiagRunnerOptions options;
        options.services.keys = std::make_shared<FakeKeys>();
        options.services.gateway = std::make_unique<LocalGatewayManager>(gateway);
        runner = std::make_unique<DiagRunner>(withAppServices(std::move(options)));
    }

    // The settings are cleared again at the end because useFailingInterpreter writes to them, and
    // they would outlast the test.
    void TearDown() override
    {
        await(runner->gateway().stop());
        runner.reset();
        EXPECT_TRUE(noChildrenLeft());
        qunsetenv("VELK_STANDIN_EXIT_WITH_PARENT");
        QSettings(QStringLiteral("VELK"), QStringLiteral("VELK Diags")).clear();
    }

    // Runs one check and prints its wall time, detail and log, which helps to judge the time
    // limits from the test output. The tests themselves compare the row's own latency, not this
    // clock.
    DiagResult runAlone(DiagCheckID id)
    {
        QElapsedTimer clock;
        clock.start();
        await(runner->run(id));
        const DiagResult row = runner->result(id);
        std::cout << "[ figures  ] " << rawValue(id).toStdString() << ": " << clock.elapsed() << " ms, "
                  << row.detail.toStdString() << " | log: " << row.log.toStdString() << std::endl;
        return row;
    }

    // Has to be called after SetUp, which clears the settings, and before the check is run. The
    // temporary QSettings writes its value out when it is destroyed at the end of the statement.
    void useFailingInterpreter()
    {
        QSettings(QStringLiteral("VELK"), QStringLiteral("VELK Diags"))
            .setValue(QStringLiteral("velk.apiRoot"),
                      install.installFailingInterpreter("Traceback (most recent call last):\n"
                                                        "ModuleNotFoundError: No module named 'uvicorn'\n"));
    }

    // The runner is declared after the installation and so is destroyed before it.
    GatewayInstall install;
    std::unique_ptr<DiagRunner> runner;
};

// The last line of the failing interpreter's text, in parentheses. The "Traceback" line before it
// is not to appear in any message.
const QString kFatal = QStringLiteral(" (ModuleNotFoundError: No module named 'uvicorn')");

// The installation is left empty and no API root is set, so there is nothing to launch and no
// reason to poll.
TEST_F(GatewayRowsTest, StartWithNoGatewayAnywhereFailsAtOnceWithNotFound)
{
    const DiagResult row = runAlone(DiagCheckID::GatewayStart);
    const QString notFound = QStringLiteral("VELK gateway not found (bundle Resources or services/velk-api)");
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail.toStdString(), notFound.toStdString());
    EXPECT_EQ(row.log.toStdString(), notFound.toStdString());
    // Asserted first, because reading an empty optional below would be undefined.
    ASSERT_TRUE(row.latencyMs.has_value());
    // Half of the check's 10 s limit, so a row that ended by its time-out could not pass.
    EXPECT_LT(*row.latencyMs, 5000);
}

// The interpreter exits at once, and the supervisor has to notice that instead of polling on. Its
// message then ends in the fatal line, in the detail as well as in the log.
TEST_F(GatewayRowsTest, StartWithAFailingInterpreterFailsWithItsFatalLine)
{
    useFailingInterpreter();
    const DiagResult row = runAlone(DiagCheckID::GatewayStart);
    const QString message = QString::fromUtf8(
                                "Could not start local gateway \u2014 see docs/INSTALL.md or run ./scripts/dev-up.sh")
        + kFatal;
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail.toStdString(), message.toStdString());
    EXPECT_EQ(row.log.toStdString(), message.toStdString());
    ASSERT_TRUE(row.latencyMs.has_value());
    // Below the 10 s limit, with more room than the case above because a process has to be
    // launched and seen to exit.
    EXPECT_LT(*row.latencyMs, 8000);
}

// database restarts a gateway that is down before its store probe: the
// restart ends once its interpreter has exited, and the probe then tells
// its own result well within the check's limit.
TEST_F(GatewayRowsTest, DatabaseWithAFailingInterpreterTellsTheProbesResult)
{
    // With this API root the restart before the probe has something to launch, and it fails with a
    // known line.
    useFailingInterpreter();
    const DiagResult row = runAlone(DiagCheckID::Database);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    // The store probe finds nothing on the port: its own error, told at once.
    EXPECT_EQ(row.detail,
              QStringLiteral("Connection refused (127.0.0.1:%1)").arg(QUrl(runner->gateway().baseURL()).port()));
    // The failed restart is told by the supervisor's message, while the row tells only the probe's
    // error. The two causes stay apart.
    EXPECT_EQ(runner->gateway().lastMessage().toStdString(),
              (QStringLiteral("Could not force-restart local gateway") + kFatal).toStdString());
    ASSERT_TRUE(row.latencyMs.has_value());
    EXPECT_LT(*row.latencyMs, 8000);
}

// A gateway that answers /health only after 3 s still passes.
TEST_F(GatewayRowsTest, StartWaitsForAGatewaySlowToAnswer)
{
    // Here the plan is a delayed gateway, so /health stays unanswered for a while although the
    // process is healthy.
    QJsonObject plan = install.plan(QStringLiteral("slowStart"));
    plan.insert(QStringLiteral("startDelayMs"), 3000);
    install.installBundled(plan);
    const DiagResult row = runAlone(DiagCheckID::GatewayStart);
    EXPECT_EQ(row.status, DiagStatus::Pass) << row.detail.toStdString();
    // "started", not "restarted": nothing was on the port before. The port and the text after it
    // are left open.
    EXPECT_TRUE(row.detail.startsWith(QStringLiteral("Duvo gateway started on port "))) << row.detail.toStdString();
    ASSERT_TRUE(row.latencyMs.has_value());
    // A latency of at least the start delay shows that the check waited for this gateway and did
    // not pass on something else.
    EXPECT_GE(*row.latencyMs, 3000);
}

} // namespace
