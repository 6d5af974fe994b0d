// The room checks' bodies: the plain join, the agent checks with their one
// agent restart and retry, and the person avatar start, on scripted rooms
// behind the stand-in gateway.
#include "runner/bodies/RoomBodies.h"

#include "rooms/RoomProbeService.h"
#include "support/FakeKeys.h"
#include "support/FakeRunnerView.h"
#include "support/FakeSupervisors.h"
#include "support/RecordingProbes.h"
#include "support/RoomProbeTestSupport.h"
#include "support/TestSupport.h"
#include "update/UpdateService.h"

#include <functional>

using namespace velk;
using namespace velk::test;

namespace {

// A voice stack whose agent restart runs a test's action (the restarted agent
// may now come into rooms), writes stepLines into its step log and then
// changes its message and hint.
class RestartingVoiceStack final : public VoiceStackSupervisor {
public:
    QString message;
    QString hint = QStringLiteral("agent crashed at start");
    bool recycleResult = true;
    QString messageAfterRestart = QStringLiteral("Voice agent restarted");
    QString hintAfterRestart;
    std::function<void()> onRestart;
    QStringList stepLines;
    QStringList calls;

    QString lastMessage() const override { return message; }
    VoiceReadyStatus readyStatus() const override { return {}; }
    QCoro::Task<std::optional<VoiceReadyStatus>> fetchReady() override { co_return std::nullopt; }
    QCoro::Task<bool> ensureStack(QString, double, CancelToken, StepLog) override
    {
        calls << QStringLiteral("ensureStack");
        co_return false;
    }
    QCoro::Task<bool> recycleAgent(QString openaiKey, double maxWaitSeconds, CancelToken, StepLog log) override
    {
        calls << QStringLiteral("recycleAgent %1 %2").arg(openaiKey).arg(maxWaitSeconds);
        for (const QString &line : stepLines)
            log.append(line);
        if (onRestart)
            onRestart();
        message = messageAfterRestart;
        hint = hintAfterRestart;
        co_return recycleResult;
    }
    QCoro::Task<void> stop(bool, CancelToken, StepLog) override { co_return; }
    QString agentFailureHint() const override { return hint; }
};

const QString kOpenAIKey = QStringLiteral("sk-diags-test");

class RoomBodies : public RoomProbeBench {
protected:
    void SetUp() override
    {
        RoomProbeBench::SetUp();
        supervisor.base = gateway.baseURL();
        keys.openAIKey = kOpenAIKey;
        view.startWebRTC = true;
        // A passed stack check: the prologue's top-up leaves the stack alone.
        view.statuses[DiagCheckID::WebrtcStack] = DiagStatus::Pass;
    }

    CheckContext context()
    {
        CheckContext c{view, keys, probes, supervisor, detached, endpoints(), CancelToken(), updates, AppVersion{}};
        c.voiceStack = &voice;
        c.rooms = &roomProbes;
        return c;
    }

    CheckOutcome run(QCoro::Task<CheckOutcome> (*body)(CheckContext))
    {
        const CheckContext named = context();
        const Outcome<CheckOutcome> out = outcomeOf(body(named));
        EXPECT_TRUE(out.value) << out.what.toStdString();
        const CheckOutcome outcome = out.value.value_or(CheckOutcome{});
        expectNoToken(ProbeResult{outcome.status == DiagStatus::Pass, outcome.detail, outcome.log});
        EXPECT_FALSE(outcome.log.contains(kOpenAIKey));
        return outcome;
    }

    int roomsCreated() { return int(gateway.requests(QStringLiteral("POST"), QStringLiteral("/voice/rooms")).size()); }

    FakeRunnerView view;
    FakeKeys keys;
    RecordingProbes probes;
    FakeGateway supervisor;
    RestartingVoiceStack voice;
    LiveRoomProbes roomProbes{rooms, parking, detached, endpoints(), kFastRooms};
    SiteUpdateService updates{Endpoints::production()};
};

const QString kNoAgent = QStringLiteral("Voice agent did not join within 15s");

} // namespace

TEST_F(RoomBodies, TheClientJoinPassesOnTheJoinAsTheProbeReportsIt)
{
    const CheckOutcome outcome = run(bodies::webrtcClientJoin);
    EXPECT_EQ(outcome.status, DiagStatus::Pass) << outcome.detail.toStdString();
    EXPECT_TRUE(matches(QStringLiteral("Joined diags-join-[0-9A-F]{8} via .+ \\(\\d+ ms\\)"), outcome.detail))
        << outcome.detail.toStdString();
    EXPECT_TRUE(outcome.log.startsWith(QStringLiteral("POST /voice/rooms"))) << outcome.log.toStdString();
    EXPECT_TRUE(voice.calls.isEmpty());
}

TEST_F(RoomBodies, AFailedFirstAttemptRestartsTheAgentOnceAndTheRetryPasses)
{
    voice.hintAfterRestart = QStringLiteral("listening");
    voice.onRestart = [this] { script().arrivals = {{0ms, fakeAgent()}}; };
    const CheckOutcome outcome = run(bodies::webrtcAgentJoin);

    EXPECT_EQ(outcome.status, DiagStatus::Pass) << outcome.detail.toStdString();
    EXPECT_TRUE(matches(QStringLiteral("Agent joined diags-agent-[0-9A-F]{8} \\(\\d+ ms\\)"), outcome.detail))
        << outcome.detail.toStdString();
    EXPECT_EQ(voice.calls, QStringList{QStringLiteral("recycleAgent %1 8").arg(kOpenAIKey)});
    EXPECT_EQ(roomsCreated(), 2);

    const QStringList stages = outcome.log.split(QStringLiteral("\n--- retry ---\n"));
    ASSERT_EQ(stages.size(), 2) << outcome.log.toStdString();
    const QStringList first = stages[0].split(QLatin1Char('\n'));
    ASSERT_GE(first.size(), 4);
    // The first attempt's log (with the hint it was given), then the restart.
    EXPECT_TRUE(stages[0].contains(QStringLiteral("agent_hint=agent crashed at start")));
    EXPECT_TRUE(matches(QStringLiteral("total_ms=\\d+"), first.at(first.size() - 4))) << stages[0].toStdString();
    EXPECT_EQ(first.mid(first.size() - 3),
              (QStringList{QStringLiteral("agent_recycle=true"), QStringLiteral("Voice agent restarted"),
                           QStringLiteral("listening")}));
    EXPECT_TRUE(stages[1].startsWith(QStringLiteral("POST /voice/rooms"))) << stages[1].toStdString();
    EXPECT_TRUE(matches(QStringLiteral("(?s).*remote_wait_ms=\\d+ remotes=agent-1.*"), stages[1]));
}

struct NoRetryCase {
    const char *name;
    bool startWebRTC;
    std::optional<QString> key;
    bool restartAllowed;
};

TEST_F(RoomBodies, NoRestartWithoutTheSwitchOrAnOpenAIKey)
{
    const NoRetryCase cases[] = {
        {"switch off", false, kOpenAIKey, false},
        {"no key", true, std::nullopt, false},
        {"empty key", true, QString(), false},
    };
    for (const NoRetryCase &c : cases) {
        SCOPED_TRACE(c.name);
        view.startWebRTC = c.startWebRTC;
        keys.openAIKey = c.key;
        const int before = roomsCreated();
        const CheckOutcome outcome = run(bodies::webrtcAgentJoin);
        EXPECT_EQ(outcome.status, DiagStatus::Fail);
        EXPECT_EQ(outcome.detail, kNoAgent + QStringLiteral(" \u2014 agent crashed at start"));
        EXPECT_FALSE(outcome.log.contains(QStringLiteral("agent_recycle=")));
        EXPECT_FALSE(outcome.log.contains(QStringLiteral("--- retry ---")));
        EXPECT_EQ(roomsCreated(), before + 1);
        EXPECT_TRUE(voice.calls.isEmpty());
    }
}

TEST_F(RoomBodies, AFailedRestartEndsWithTheFirstDetailAndTheRestartLog)
{
    voice.recycleResult = false;
    voice.messageAfterRestart = QStringLiteral("Voice agent did not come back within 8s");
    voice.hintAfterRestart = QString();
    const CheckOutcome outcome = run(bodies::webrtcAgentJoin);
    EXPECT_EQ(outcome.status, DiagStatus::Fail);
    EXPECT_EQ(outcome.detail, kNoAgent + QStringLiteral(" \u2014 agent crashed at start"));
    EXPECT_TRUE(outcome.log.endsWith(QStringLiteral("\nagent_recycle=false\nVoice agent did not come back within 8s")))
        << outcome.log.toStdString();
    EXPECT_FALSE(outcome.log.contains(QStringLiteral("--- retry ---")));
    EXPECT_EQ(roomsCreated(), 1);
    EXPECT_EQ(voice.calls.size(), 1);
}

TEST_F(RoomBodies, ARetryThatFailsTooIsTheLastAttempt)
{
    voice.messageAfterRestart = QString();
    voice.hintAfterRestart = QStringLiteral("still failing");
    const CheckOutcome outcome = run(bodies::webrtcAgentJoin);
    EXPECT_EQ(outcome.status, DiagStatus::Fail);
    EXPECT_EQ(outcome.detail, kNoAgent + QStringLiteral(" \u2014 still failing"));
    // No empty line for the empty message.
    EXPECT_TRUE(
        outcome.log.contains(QStringLiteral("\nagent_recycle=true\nstill failing\n--- retry ---\nPOST /voice/rooms")))
        << outcome.log.toStdString();
    EXPECT_EQ(roomsCreated(), 2);
    EXPECT_EQ(voice.calls.size(), 1);
}

TEST_F(RoomBodies, TheRestartsLinesGoToTheChecksStepLog)
{
    voice.stepLines = {QStringLiteral("sent SIGTERM: python3 voice_agent.py start pid=4242")};
    CheckContext named = context();
    named.stepLog = StepLog::gathering();
    const Outcome<CheckOutcome> out = outcomeOf(bodies::webrtcAgentJoin(named));
    ASSERT_TRUE(out.value) << out.what.toStdString();
    EXPECT_EQ(voice.calls.size(), 1);
    EXPECT_EQ(named.stepLog.lines(), voice.stepLines);
}

TEST_F(RoomBodies, ThePersonAvatarStartNeedsAKeyBeforeAnythingElse)
{
    supervisor.base = QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort());
    view.startGateway = true;
    CheckOutcome outcome = run(bodies::avatarPersonStart);
    EXPECT_EQ(outcome.status, DiagStatus::Skip);
    EXPECT_EQ(outcome.detail, QStringLiteral("Skipped \u2014 no LiveAvatar key (Person optional)"));
    EXPECT_TRUE(outcome.log.isEmpty());
    EXPECT_TRUE(probes.calls.isEmpty());
    EXPECT_TRUE(supervisor.calls.isEmpty());

    keys.heyGenKey = QString();
    EXPECT_EQ(run(bodies::avatarPersonStart).status, DiagStatus::Skip);
    EXPECT_TRUE(supervisor.calls.isEmpty());

    // With a key, the gateway prologue comes next, and its skip applies.
    keys.heyGenKey = QStringLiteral("hg-key");
    outcome = run(bodies::avatarPersonStart);
    EXPECT_EQ(outcome.status, DiagStatus::Skip);
    EXPECT_EQ(outcome.detail, QStringLiteral("Skipped \u2014 Duvo gateway not healthy"));
    EXPECT_EQ(outcome.log, supervisor.message);
    EXPECT_EQ(supervisor.calls, QStringList{QStringLiteral("ensureRunning")});
    EXPECT_EQ(roomsCreated(), 0);
}
