// The room probes' service as the runner builds it: over the real room
// client's factory. Here the client core's library is missing, so every room
// probe must end in one line naming the install command, and still clean up.
#include "rooms/RoomProbeService.h"

#include "CoreRoom.h"
#include "support/RoomProbeTestSupport.h"

using namespace velk;
using namespace velk::test;

TEST(LiveRoomProbes, OverTheRealClientWithoutItsLibraryEveryJoinFailsWithTheInstallCommand)
{
    StandInGateway gateway(roomGatewayOptions());
    ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();
    rtc::CoreRoom::Settings settings;
    settings.library.core = testHome() + QStringLiteral("/nowhere/rtc-node.linux-x64-gnu.node");
    // Held longer than the five probes take on however slow a machine.
    RoomParking parking(std::chrono::seconds(60));
    DetachedWork detached;
    LiveRoomProbes probes(std::make_shared<rtc::CoreRoomFactory>(settings), parking, detached, Endpoints::production(),
                          kFastRooms);

    const QString missing = QStringLiteral("Room client library not found at ") + settings.library.core
        + QStringLiteral(" \u2014 install it with scripts/install-deps.sh");
    const QList<ProbeResult> results = {
        await(probes.clientJoinRoundTrip(gateway.baseURL())),
        await(probes.agentJoinRoundTrip(gateway.baseURL(), QStringLiteral("hint"))),
        await(probes.mediaStatsRoundTrip(gateway.baseURL(), QString())),
        await(probes.textMessageRoundTrip(gateway.baseURL(), QString())),
        await(probes.personAvatarStartRoundTrip(gateway.baseURL())),
    };
    for (const ProbeResult &r : results) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.detail, QStringLiteral("LiveKit join failed: ") + missing);
        EXPECT_TRUE(matches(QStringLiteral("total_ms=\\d+"), r.log.section(QLatin1Char('\n'), -1)))
            << r.log.toStdString();
    }
    EXPECT_EQ(parking.count(), 5);
    await(detached.drained());
    // Every gateway room was deleted again.
    int deletes = 0;
    for (const QJsonObject &request : gateway.requests()) {
        if (request.value("method").toString() == QLatin1String("DELETE"))
            ++deletes;
    }
    EXPECT_EQ(deletes, 5);
}
