// The deeper WebRTC checks' prologue, the silent stack top-up, and the six
// probe bodies against a stand-in gateway and recording supervisors.
#include "runner/bodies/WebRTCBodies.h"

#include "fixtures/StandInGateway.h"
#include "support/FakeKeys.h"
#include "support/FakeRunnerView.h"
#include "support/FakeSupervisors.h"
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

using Body = QCoro::Task<CheckOutcome> (*)(CheckContext);

struct DeeperCheck {
    const char *name;
    Body body;
    // The probe call the body makes after the prologue ("%1" is the gateway's base address).
    const char *probeCall;
};

const DeeperCheck kDeeperChecks[] = {
    {"webrtc.ready_detail", bodies::webrtcReadyDetail, "voiceReadyDetail %1"},
    {"webrtc.list_rooms", bodies::webrtcListRooms, "listVoiceRooms %1"},
    {"webrtc.voice_rest", bodies::webrtcVoiceREST, "plenClientRoomSequence %1"},
    {"webrtc.create_verify", bodies::webrtcCreateVerify, "createRoomAndVerifyListed %1"},
    {"webrtc.client_sequence", bodies::webrtcClientSequence, "plenClientRoomSequence %1 verifyListed"},
};

class DeeperWebRTCTest : public ::testing::Test {
protected:
    void SetUp() override { qputenv("VELK_STANDIN_EXIT_WITH_PARENT", "1"); }
    void TearDown() override
    {
        standIn.reset();
        EXPECT_TRUE(noChildrenLeft());
        qunsetenv("VELK_STANDIN_EXIT_WITH_PARENT");
    }

    void startStandIn()
    {
        standIn = std::make_unique<StandInGateway>();
        ASSERT_TRUE(standIn->isRunning()) << standIn->error().toStdString();
        gateway.base = standIn->baseURL();
    }

    CheckContext context()
    {
        CheckContext c{view,          keys,    probes,      gateway, detached, Endpoints::production(),
                       CancelToken(), updates, AppVersion{}};
        c.voiceStack = &voice;
        c.ports = LocalPorts{0, sfuPort, 0};
        return c;
    }

    Outcome<CheckOutcome> run(Body body)
    {
        const CheckContext named = context();
        return outcomeOf(body(named));
    }

    QStringList healthCalls(int count) const
    {
        QStringList calls;
        for (int i = 0; i < count; ++i)
            calls << QStringLiteral("gatewayHealth ") + gateway.base;
        return calls;
    }

    FakeRunnerView view;
    FakeKeys keys;
    RecordingProbes probes;
    FakeGateway gateway;
    FakeVoiceStack voice;
    DetachedWork detached;
    // Never asked by these bodies.
    SiteUpdateService updates{Endpoints::production()};
    int sfuPort = closedLoopbackPort();
    std::unique_ptr<StandInGateway> standIn;
};

TEST_F(DeeperWebRTCTest, GatewayDownSkipsEveryCheckWithoutAProbe)
{
    gateway.base = QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort());
    for (bool startGateway : {false, true}) {
        view.startGateway = startGateway;
        view.startWebRTC = true;
        auto all = std::vector<DeeperCheck>(std::begin(kDeeperChecks), std::end(kDeeperChecks));
        all.push_back({"webrtc.sfu_tcp", bodies::webrtcSFUTCP, ""});
        for (const DeeperCheck &check : all) {
            SCOPED_TRACE(std::string(check.name) + (startGateway ? " start on" : " start off"));
            probes.calls.clear();
            gateway.calls.clear();
            const Outcome<CheckOutcome> outcome = run(check.body);
            ASSERT_TRUE(outcome.value) << outcome.what.toStdString();
            EXPECT_EQ(outcome.value->status, DiagStatus::Skip);
            EXPECT_EQ(outcome.value->detail, QString::fromUtf8("Skipped \u2014 Duvo gateway not healthy"));
            EXPECT_EQ(outcome.value->log, gateway.message);
            // One health look, or a start between two.
            EXPECT_EQ(probes.calls, healthCalls(startGateway ? 2 : 1));
            EXPECT_EQ(gateway.calls, startGateway ? QStringList{QStringLiteral("ensureRunning")} : QStringList{});
            EXPECT_TRUE(voice.calls.isEmpty());
        }
    }
}

TEST_F(DeeperWebRTCTest, HealthyGatewayRunsTheProbeAsIs)
{
    startStandIn();
    const QJsonObject ready{{QStringLiteral("ready"), true},
                            {QStringLiteral("livekit_configured"), true},
                            {QStringLiteral("livekit_reachable"), true},
                            {QStringLiteral("openai_configured"), true},
                            {QStringLiteral("agent_ready"), true}};
    ASSERT_TRUE(standIn->setRoute(QStringLiteral("GET /voice/ready"), QJsonObject{{QStringLiteral("json"), ready}}));
    view.startGateway = true;
    for (const DeeperCheck &check : kDeeperChecks) {
        SCOPED_TRACE(check.name);
        probes.calls.clear();
        const Outcome<CheckOutcome> outcome = run(check.body);
        ASSERT_TRUE(outcome.value) << outcome.what.toStdString();
        EXPECT_EQ(outcome.value->status, DiagStatus::Pass) << outcome.value->detail.toStdString();
        EXPECT_EQ(probes.calls, healthCalls(2) << QString::fromUtf8(check.probeCall).arg(gateway.base));
    }
    EXPECT_TRUE(gateway.calls.isEmpty());
}

TEST_F(DeeperWebRTCTest, SfuProbeFailsWithItsOwnDetailWhenNothingListens)
{
    startStandIn();
    const Outcome<CheckOutcome> outcome = run(bodies::webrtcSFUTCP);
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->status, DiagStatus::Fail);
    EXPECT_FALSE(outcome.value->detail.isEmpty());
    EXPECT_EQ(probes.calls.last(), QStringLiteral("liveKitSFUTCP 127.0.0.1:%1").arg(sfuPort));
}

TEST_F(DeeperWebRTCTest, AThrowingProbeFailsTheRowInsteadOfSkipping)
{
    startStandIn();
    ASSERT_TRUE(standIn->setRoute(QStringLiteral("GET /voice/ready"), QJsonObject{{QStringLiteral("raw"), QString()}}));
    const Outcome<CheckOutcome> outcome = run(bodies::webrtcReadyDetail);
    EXPECT_TRUE(outcome.error) << "expected the probe's error to leave the body";
}

struct TopUpCase {
    DiagStatus stackRow;
    bool keyStored;
    bool voiceReady;
    bool topsUp;
};

// What the top-up's stack start did (the stray agents it ended) goes to the
// step log of the check it ran for.
TEST_F(DeeperWebRTCTest, TheTopUpsLinesGoToTheChecksStepLog)
{
    startStandIn();
    view.startWebRTC = true;
    view.statuses[DiagCheckID::WebrtcStack] = DiagStatus::Idle;
    keys.openAIKey = QStringLiteral("sk-1");
    voice.stepLines = {QStringLiteral("sent SIGTERM: python3 voice_agent.py start pid=4242")};
    for (const DeeperCheck &check : kDeeperChecks) {
        SCOPED_TRACE(check.name);
        voice.calls.clear();
        CheckContext named = context();
        named.stepLog = StepLog::gathering();
        const Outcome<CheckOutcome> outcome = outcomeOf(check.body(named));
        ASSERT_TRUE(outcome.value);
        EXPECT_TRUE(voice.calls.contains(QStringLiteral("ensureStack sk-1 8")));
        EXPECT_EQ(named.stepLog.lines(), voice.stepLines);
    }
}

TEST_F(DeeperWebRTCTest, TopUpOnlyWithoutAFinishedStackRow)
{
    startStandIn();
    view.startWebRTC = true;
    const TopUpCase cases[] = {
        {DiagStatus::Idle, true, false, true},  {DiagStatus::Running, true, false, true},
        {DiagStatus::Pass, true, false, false}, {DiagStatus::Fail, true, false, false},
        {DiagStatus::Skip, true, false, false}, {DiagStatus::Idle, false, false, false},
        {DiagStatus::Idle, true, true, false},
    };
    for (const TopUpCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << int(c.stackRow) << " key " << c.keyStored << " ready "
                                        << c.voiceReady);
        view.statuses[DiagCheckID::WebrtcStack] = c.stackRow;
        keys.openAIKey = c.keyStored ? std::optional<QString>(QStringLiteral("sk-1")) : std::nullopt;
        voice.fetchAnswer = c.voiceReady ? std::optional<VoiceReadyStatus>(decodeVoiceReady(R"({"ready":true})"))
                                         : std::nullopt;
        voice.calls.clear();
        gateway.calls.clear();
        const Outcome<CheckOutcome> outcome = run(bodies::webrtcListRooms);
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(gateway.calls, c.topsUp ? QStringList{QStringLiteral("recycleForVoiceWebRTC")} : QStringList{});
        QStringList expectedVoice;
        if (c.stackRow != DiagStatus::Fail && c.stackRow != DiagStatus::Skip)
            expectedVoice << QStringLiteral("fetchReady");
        if (c.topsUp)
            expectedVoice << QStringLiteral("ensureStack sk-1 8");
        EXPECT_EQ(voice.calls, expectedVoice);
        // The top-up adds nothing to the outcome.
        EXPECT_EQ(outcome.value->status, DiagStatus::Pass);
    }
}

} // namespace
