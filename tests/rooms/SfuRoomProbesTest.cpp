// The room probes end to end: the real room client on the test SFU, the
// stand-in gateway handing out an SFU token, and the official Node client in
// the room playing the voice agent (tests/rooms/agent/voice-agent.js: a tone,
// agent_ready, acknowledgements of text messages, avatar_ready). Runs inside
// tests/fixtures/sfu/loopback-netns.sh.
#include "rooms/RoomProbeService.h"

#include "CoreRoom.h"
#include "RoomProbeTestSupport.h"
#include "SfuFixtures.h"

#include <QProcess>

using namespace velk;
using namespace velk::test;

namespace {

class SfuRoomProbes : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sfu.isRunning()) << sfu.errors().toStdString();
        ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();
    }

    // The agent waits in `room`; the gateway's tokens let the probe join it.
    std::unique_ptr<NodePeer> agentIn(const QString &room)
    {
        auto peer = std::make_unique<NodePeer>(sfu.url(), room, QStringLiteral("voice-agent"), QStringLiteral("diags-client"));
        token = peer->clientToken();
        EXPECT_FALSE(token.isEmpty()) << peer->errors().toStdString();
        EXPECT_FALSE(peer->waitForLine("READY").isEmpty()) << peer->errors().toStdString();
        EXPECT_TRUE(gateway.setRoute(QStringLiteral("POST /voice/tokens"),
                                     QJsonObject{{"json", QJsonObject{{"token", token}, {"url", sfu.url()}}}}));
        return peer;
    }

    void expectClean(const ProbeResult &r)
    {
        EXPECT_FALSE(r.log.contains(token)) << r.log.toStdString();
        EXPECT_TRUE(matches(QStringLiteral("total_ms=\\d+"), r.log.section(QLatin1Char('\n'), -1))) << r.log.toStdString();
    }

    TestSfuProcess sfu;
    StandInGateway gateway{roomGatewayOptions()};
    RoomParking parking;
    DetachedWork detached;
    LiveRoomProbes probes{std::make_shared<rtc::CoreRoomFactory>(), parking, detached, Endpoints::production()};
    QString token;
};

} // namespace

TEST_F(SfuRoomProbes, AClientJoinsAndTheAgentIsSeen)
{
    auto agent = agentIn(QStringLiteral("diags-e2e-join"));

    const ProbeResult join = await(probes.clientJoinRoundTrip(gateway.baseURL()));
    EXPECT_TRUE(join.ok) << join.detail.toStdString() << "\n" << join.log.toStdString();
    EXPECT_TRUE(matches(QStringLiteral("Joined diags-join-[0-9A-F]{8} via LiveKit client core \\(\\d+ ms\\)"), join.detail));
    EXPECT_TRUE(join.log.contains(QStringLiteral("connected state=.connected room.name=diags-e2e-join connect_ms=")));
    expectClean(join);

    const ProbeResult agentJoin = await(probes.agentJoinRoundTrip(gateway.baseURL(), QStringLiteral("unused")));
    EXPECT_TRUE(agentJoin.ok) << agentJoin.detail.toStdString() << "\n" << agentJoin.log.toStdString();
    EXPECT_TRUE(agentJoin.log.contains(QStringLiteral(" remotes=voice-agent\n"))) << agentJoin.log.toStdString();
    expectClean(agentJoin);
    await(detached.drained());
}

TEST_F(SfuRoomProbes, AudioFlowsBothWaysInTheStatistics)
{
    auto agent = agentIn(QStringLiteral("diags-e2e-stats"));
    const ProbeResult r = await(probes.mediaStatsRoundTrip(gateway.baseURL(), QString()));
    EXPECT_TRUE(r.ok) << r.detail.toStdString() << "\n" << r.log.toStdString();
    const QRegularExpression rates(QStringLiteral("^Media stats \u2191(\\d+) \u2193(\\d+) bps \\((\\d+) updates\\)$"));
    const auto m = rates.match(r.detail);
    ASSERT_TRUE(m.hasMatch()) << r.detail.toStdString();
    EXPECT_GT(m.captured(1).toLongLong(), 0); // our tone
    EXPECT_GT(m.captured(2).toLongLong(), 0); // the agent's tone
    expectClean(r);
    await(detached.drained());
}

TEST_F(SfuRoomProbes, TheAgentAcknowledgesTheOversizedTextAsClipped)
{
    auto agent = agentIn(QStringLiteral("diags-e2e-text"));
    const ProbeResult r = await(probes.textMessageRoundTrip(gateway.baseURL(), QString()));
    EXPECT_TRUE(r.ok) << r.detail.toStdString() << "\n" << r.log.toStdString();
    EXPECT_EQ(r.detail, QStringLiteral("Agent clipped 1201\u21921200 chars"));
    EXPECT_TRUE(r.log.contains(QStringLiteral("\nshort ok ack=true speaking=false speech=\n"))) << r.log.toStdString();
    EXPECT_FALSE(agent->waitForLine("DATA diags-client 1236").isEmpty()); // the oversized message as sent
    expectClean(r);
    await(detached.drained());
}

TEST_F(SfuRoomProbes, ThePersonAvatarIsReportedReadyWithoutItsToken)
{
    qputenv("VELK_TEST_AGENT_AVATAR", "1");
    auto agent = agentIn(QStringLiteral("diags-e2e-avatar"));
    qunsetenv("VELK_TEST_AGENT_AVATAR");
    const ProbeResult r = await(probes.personAvatarStartRoundTrip(gateway.baseURL()));
    EXPECT_TRUE(r.ok) << r.detail.toStdString() << "\n" << r.log.toStdString();
    EXPECT_TRUE(matches(QStringLiteral("Person avatar_ready \\(hosted LiveKit credentials, \\d+ ms\\)"), r.detail));
    EXPECT_TRUE(r.log.contains(QStringLiteral("\u2190 avatar_ready mode=hosted livekit_url=") + sfu.url() + QLatin1Char('\n')));
    EXPECT_FALSE(r.log.contains(QStringLiteral("avatar-room-token-5c1d")));
    expectClean(r);
    await(detached.drained());
}

// ------------------------------------------------------------ the full stack

namespace {

// The stand-in gateway keeping its rooms on the test SFU and signing real
// tokens, and the stand-in voice agent that joins a room when a voice session
// starts there: the probes run exactly as in the app, nothing scripted.
class FullStackRoomProbes : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sfu.isRunning()) << sfu.errors().toStdString();
        StandInGatewayOptions options;
        options.config = QJsonObject{{"livekitUrl", sfu.url()}, {"sfuRooms", true}};
        gateway = std::make_unique<StandInGateway>(options);
        ASSERT_TRUE(gateway->isRunning()) << gateway->error().toStdString();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VELK_GATEWAY_URL", gateway->baseURL());
        environment.insert("LIVEKIT_URL", sfu.url());
        environment.insert("LIVEKIT_API_KEY", "devkey"); // the test SFU's development pair
        environment.insert("LIVEKIT_API_SECRET", "secret");
        environment.insert("HEYGEN_API_KEY", "stand-in-avatar-key");
        agent.setProcessEnvironment(environment);
        agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        agent.setStandardOutputFile(QProcess::nullDevice());
        agent.start(StandInGateway::executablePath(), {QStringLiteral("voice-agent"), QStringLiteral("start")});
        ASSERT_TRUE(agent.waitForStarted(5000));
        // Ready once the gateway has heard the agent's heartbeat.
        spinUntil([&] { return agent.state() != QProcess::Running || !gateway->requests("POST", "/voice/agent/heartbeat").isEmpty(); }, 20s);
        ASSERT_EQ(agent.state(), QProcess::Running);
        ASSERT_FALSE(gateway->requests("POST", "/voice/agent/heartbeat").isEmpty());
    }

    void TearDown() override
    {
        await(detached.drained());
        agent.terminate();
        if (!agent.waitForFinished(5000))
            agent.kill();
        agent.waitForFinished(5000);
    }

    TestSfuProcess sfu;
    std::unique_ptr<StandInGateway> gateway;
    QProcess agent;
    RoomParking parking;
    DetachedWork detached;
    LiveRoomProbes probes{std::make_shared<rtc::CoreRoomFactory>(), parking, detached, Endpoints::production()};
};

} // namespace

TEST_F(FullStackRoomProbes, EveryRoomProbePassesAgainstTheStandInStack)
{
    const QString base = gateway->baseURL();
    const QList<std::pair<QString, ProbeResult>> results = {
        {"client join", await(probes.clientJoinRoundTrip(base))},
        {"agent join", await(probes.agentJoinRoundTrip(base, QString()))},
        {"media stats", await(probes.mediaStatsRoundTrip(base, QString()))},
        {"text message", await(probes.textMessageRoundTrip(base, QString()))},
        {"avatar start", await(probes.personAvatarStartRoundTrip(base))},
    };
    for (const auto &[name, r] : results) {
        EXPECT_TRUE(r.ok) << name.toStdString() << ": " << r.detail.toStdString() << "\n" << r.log.toStdString();
        EXPECT_TRUE(matches(QStringLiteral("total_ms=\\d+"), r.log.section(QLatin1Char('\n'), -1))) << name.toStdString();
        // No access token (they are signed JWTs here) reaches a log.
        EXPECT_FALSE(QRegularExpression(QStringLiteral("eyJ[A-Za-z0-9_-]{10,}\\.")).match(r.log).hasMatch())
            << name.toStdString() << "\n" << r.log.toStdString();
    }
    EXPECT_EQ(results[3].second.detail, QStringLiteral("Agent clipped 1201\u21921200 chars"));
    await(detached.drained());
    // Every room the probes made is gone from the gateway again.
    EXPECT_TRUE(spinUntil([&] {
        const HttpReply rooms = send(HttpRequest{"GET", base + QStringLiteral("/voice/rooms")});
        return QJsonDocument::fromJson(rooms.body).object().value("rooms").toArray().isEmpty();
    }, 10s));
}
