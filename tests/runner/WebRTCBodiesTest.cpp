// The webrtc.stack body: with the switches off against a stand-in gateway
// and the real voice supervisor; with them on against recording supervisors.
#include "runner/bodies/WebRTCBodies.h"

#include "fixtures/StandInGateway.h"
#include "probes/ProbeService.h"
#include "support/FakeKeys.h"
#include "support/FakeRunnerView.h"
#include "support/FakeSupervisors.h"
#include "support/IsolatedSupervisors.h"
#include "support/ProcessTable.h"
#include "support/RecordingProbes.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

using namespace velk;
using namespace velk::test;

namespace {

class WebRTCStackBodyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        keys.openAIKey = QStringLiteral("sk-test");
        // A process receives its environment when it starts, so this has to be set before
        // startStandIn().
        qputenv("VELK_STANDIN_EXIT_WITH_PARENT", "1");
    }
    void TearDown() override
    {
        standIn.reset();
        EXPECT_TRUE(noChildrenLeft());
        qunsetenv("VELK_STANDIN_EXIT_WITH_PARENT");
    }

    void startStandIn()
    {
        standIn = std::make_unique<StandInGateway>();
        // A failed ASSERT leaves this helper only, not the test that called it, and the gateway's
        // base address then stays unset by it.
        ASSERT_TRUE(standIn->isRunning()) << standIn->error().toStdString();
        gateway.base = standIn->baseURL();
    }

    // The real voice supervisor for the gateway's port, with nothing to launch.
    VoiceStackSupervisor &realVoice(quint16 gatewayPort)
    {
        // The fixture owns the supervisor, so the returned reference stays valid until the test
        // ends or realVoice() is called again.
        voice = std::make_unique<VoiceWebRTCStackManager>(
            isolatedVoiceStack({gatewayPort, closedLoopbackPort(), closedLoopbackPort()}));
        return *voice;
    }

    // The context is built anew on each call, so a test can change the view, the keys or the fake
    // supervisor between two runs and the next run sees the change.
    CheckOutcome run(VoiceStackSupervisor &supervisor)
    {
        CheckContext context{view,          keys,    probes,      gateway, detached, Endpoints::production(),
                             CancelToken(), updates, AppVersion{}};
        context.voiceStack = &supervisor;
        return await(bodies::webrtcStack(context));
    }

    FakeRunnerView view;
    FakeKeys keys;
    RecordingProbes probes;
    FakeGateway gateway;
    DetachedWork detached;
    // Never asked by these bodies.
    SiteUpdateService updates{Endpoints::production()};
    std::unique_ptr<StandInGateway> standIn;
    std::unique_ptr<VoiceWebRTCStackManager> voice;
};

TEST_F(WebRTCStackBodyTest, NoKeyFailsBeforeAnyRequest)
{
    keys.openAIKey.reset();
    // Both switches are on, so the empty call lists below show that the missing key stopped the
    // body, not a switch.
    view.startGateway = view.startWebRTC = true;
    FakeVoiceStack fake;
    const CheckOutcome outcome = run(fake);
    EXPECT_EQ(outcome.status, DiagStatus::Fail);
    EXPECT_EQ(outcome.detail, QStringLiteral("OPENAI_API_KEY missing"));
    EXPECT_EQ(outcome.log, QString());
    EXPECT_TRUE(probes.calls.isEmpty());
    EXPECT_TRUE(gateway.calls.isEmpty());
    EXPECT_TRUE(fake.calls.isEmpty());
}

TEST_F(WebRTCStackBodyTest, SwitchesOffGatewayDown)
{
    gateway.base = QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort());
    const CheckOutcome outcome = run(realVoice(closedLoopbackPort()));
    EXPECT_EQ(outcome.status, DiagStatus::Fail);
    EXPECT_EQ(outcome.detail, QString::fromUtf8("Duvo gateway is not running \u2014 fix gateway.start first"));
    EXPECT_EQ(outcome.log, gateway.message);
    EXPECT_TRUE(gateway.calls.isEmpty());
}

TEST_F(WebRTCStackBodyTest, SwitchOffReadsVoiceReadyOnly)
{
    startStandIn();
    VoiceStackSupervisor &supervisor = realVoice(standIn->port());

    ASSERT_TRUE(standIn->setRoute(QStringLiteral("GET /voice/ready"),
                                  QJsonObject{{QStringLiteral("json"),
                                               QJsonObject{{QStringLiteral("ready"), true},
                                                           {QStringLiteral("detail"), QStringLiteral("x")}}}}));
    CheckOutcome outcome = run(supervisor);
    EXPECT_EQ(outcome.status, DiagStatus::Pass);
    EXPECT_EQ(outcome.detail, QStringLiteral("WebRTC gateway ready"));
    EXPECT_EQ(outcome.log, QStringLiteral("x"));

    // The body still claims ready=true, but the status is 503: the HTTP status outranks the JSON,
    // so the check must fail.
    ASSERT_TRUE(standIn->setRoute(QStringLiteral("GET /voice/ready"),
                                  QJsonObject{{QStringLiteral("status"), 503},
                                              {QStringLiteral("json"), QJsonObject{{QStringLiteral("ready"), true}}}}));
    outcome = run(supervisor);
    EXPECT_EQ(outcome.status, DiagStatus::Fail);
    EXPECT_EQ(outcome.detail, QStringLiteral("WebRTC start disabled and /voice/ready not ready"));
    EXPECT_EQ(outcome.log, supervisor.lastMessage());
    EXPECT_TRUE(gateway.calls.isEmpty());
    // Nothing but health and readiness was asked.
    for (const QJsonObject &request : standIn->requests()) {
        const QString path = request.value(QStringLiteral("path")).toString();
        EXPECT_TRUE(path == QStringLiteral("/health") || path == QStringLiteral("/voice/ready")) << path.toStdString();
    }
}

TEST_F(WebRTCStackBodyTest, SwitchOnRecyclesTheGatewayAndStartsTheStack)
{
    startStandIn();
    view.startWebRTC = true;
    FakeVoiceStack fake;
    fake.message = QStringLiteral("Voice agent worker offline (no recent heartbeat)");
    fake.status = VoiceReadyStatus::failure(fake.message);
    fake.status.livekitReachable = true;
    const CheckOutcome failed = run(fake);
    // Gateway up with the start switch off: no start, but the recycle.
    EXPECT_EQ(gateway.calls, QStringList{QStringLiteral("recycleForVoiceWebRTC")});
    EXPECT_EQ(fake.calls, QStringList{QStringLiteral("ensureStack sk-test 8")});
    EXPECT_EQ(failed.status, DiagStatus::Fail);
    EXPECT_EQ(failed.detail, fake.message);
    // The log is the supervisor's message, the four flags one per line, then the status detail,
    // which for a failure is the same message again.
    EXPECT_EQ(failed.log,
              fake.message
                  + QStringLiteral(
                      "\nready=false\nlivekit_reachable=true\nopenai_configured=false\nagent_ready=false\n")
                  + fake.message);

    fake.ensureResult = true;
    fake.message = QStringLiteral("WebRTC gateway ready");
    // This reply carries no detail, so the expected log ends with the line feed after agent_ready.
    fake.status = decodeVoiceReady(
        R"({"ready":true,"livekit_reachable":true,"openai_configured":true,"agent_ready":true})");
    const CheckOutcome passed = run(fake);
    EXPECT_EQ(passed.status, DiagStatus::Pass);
    EXPECT_EQ(passed.detail, QStringLiteral("WebRTC gateway ready"));
    EXPECT_EQ(
        passed.log,
        QStringLiteral(
            "WebRTC gateway ready\nready=true\nlivekit_reachable=true\nopenai_configured=true\nagent_ready=true\n"));
}

TEST_F(WebRTCStackBodyTest, GatewayStartSwitchStartsADownGateway)
{
    gateway.base = QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort());
    view.startGateway = true;
    FakeVoiceStack fake;
    const CheckOutcome outcome = run(fake);
    // The fake records the start request, but the base address still points at a closed port. The
    // gateway therefore stays down and the body stops before it touches the voice stack.
    EXPECT_EQ(gateway.calls, QStringList{QStringLiteral("ensureRunning")});
    EXPECT_EQ(outcome.detail, QString::fromUtf8("Duvo gateway is not running \u2014 fix gateway.start first"));
    EXPECT_TRUE(fake.calls.isEmpty());
}

} // namespace
