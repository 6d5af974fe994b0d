// The room probes end to end, exactly as in the app: the real room client on
// the test SFU, the stand-in gateway keeping its rooms on that SFU and signing
// real tokens, and the stand-in voice agent (the official Node client) that
// joins a room when a voice session starts there. Nothing is scripted. Runs
// confined (tests/fixtures/confine.sh).
#include "rooms/RoomProbeService.h"

#include "CoreRoom.h"
#include "support/RoomProbeTestSupport.h"
#include "support/SfuFixtures.h"

#include <QProcess>

using namespace velk;
using namespace velk::test;

namespace {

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
        spinUntil(
            [&] {
                return agent.state() != QProcess::Running
                    || !gateway->requests("POST", "/voice/agent/heartbeat").isEmpty();
            },
            20s);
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
        EXPECT_TRUE(matches(QStringLiteral("total_ms=\\d+"), r.log.section(QLatin1Char('\n'), -1)))
            << name.toStdString();
        // No access token (they are signed JWTs here) reaches a log.
        EXPECT_FALSE(QRegularExpression(QStringLiteral("eyJ[A-Za-z0-9_-]{10,}\\.")).match(r.log).hasMatch())
            << name.toStdString() << "\n"
            << r.log.toStdString();
    }
    const ProbeResult &join = results[0].second;
    const ProbeResult &agentJoin = results[1].second;
    const ProbeResult &stats = results[2].second;
    const ProbeResult &text = results[3].second;
    const ProbeResult &avatar = results[4].second;
    EXPECT_TRUE(
        matches(QStringLiteral("Joined (diags-join-[0-9A-F]{8}) via LiveKit client core \\(\\d+ ms\\)"), join.detail));
    EXPECT_TRUE(join.log.contains(QStringLiteral("connected state=.connected room.name=")
                                  + join.detail.section(' ', 1, 1) + QStringLiteral(" connect_ms=")))
        << join.log.toStdString();
    EXPECT_TRUE(matches(QStringLiteral("Agent joined diags-agent-[0-9A-F]{8} \\(\\d+ ms\\)"), agentJoin.detail));
    const auto rates = QRegularExpression(
                           QStringLiteral("^Media stats \u2191(\\d+) \u2193(\\d+) bps \\((\\d+) updates\\)$"))
                           .match(stats.detail);
    ASSERT_TRUE(rates.hasMatch()) << stats.detail.toStdString();
    // Our tone is measured from the connect on; the agent's may come too late
    // for the window on a loaded machine.
    EXPECT_GT(rates.captured(1).toLongLong(), 0);
    EXPECT_EQ(text.detail, QStringLiteral("Agent clipped 1201\u21921200 chars"));
    EXPECT_TRUE(
        matches(QStringLiteral("Person avatar_ready \\(hosted LiveKit credentials, \\d+ ms\\)"), avatar.detail));
    EXPECT_TRUE(avatar.log.contains(QStringLiteral("\u2190 avatar_ready mode=hosted livekit_url=") + sfu.url()
                                    + QLatin1Char('\n')))
        << avatar.log.toStdString();
    await(detached.drained());
    // Every room the probes made is gone from the gateway again (the agent's
    // hosted avatar room is the agent's own).
    QStringList made;
    for (const QJsonObject &request : gateway->requests(QStringLiteral("POST"), QStringLiteral("/voice/rooms")))
        made << jsonOf(request.value("body").toString().toUtf8()).value("room_name").toString();
    EXPECT_EQ(made.size(), 5);
    const HttpReply listed = send(HttpRequest{"GET", base + QStringLiteral("/voice/rooms")});
    QStringList names;
    for (const QJsonValue &room : QJsonDocument::fromJson(listed.body).object().value("rooms").toArray())
        names << room.toObject().value("name").toString();
    for (const QString &room : made)
        EXPECT_FALSE(names.contains(room)) << room.toStdString() << " still in " << listed.body.constData();
}
