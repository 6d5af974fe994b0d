// The room client against the test SFU, with the official Node client as
// the other participant. Runs confined (tests/fixtures/confine.sh).
#include "CoreRoom.h"
#include "OwnedHandle.h"
#include "support/EventLoopChecker.h"
#include "support/SfuFixtures.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace velk::rtc;
using namespace std::chrono_literals;
using velk::test::NodePeer;
using velk::test::outcomeOf;
using velk::test::spinFor;
using velk::test::spinUntil;

namespace {

// Bit/s: the tones through Opus give about 50 kbit/s here; silence gives a few.
constexpr quint64 kToneFloor = 20000;

// Each test gets a fresh fixture and with it an SFU process of its own, so room and client names
// cannot clash between tests. The usual order is peerIn first, which fills in the token, then
// connect with that token, then a comparison of the live handles with handlesBefore.
class SfuRoom : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running against an SFU that did not start.
        ASSERT_TRUE(sfu.isRunning()) << sfu.errors().toStdString();
        // Taken before the test creates a room. Comparing with this count instead of zero leaves
        // out handles that were already alive.
        handlesBefore = OwnedHandle::live();
    }

    // A peer in `room` that made a token for `client`; waits until it publishes its tone.
    std::unique_ptr<NodePeer> peerIn(const QString &room, const QString &client)
    {
        // The identity is fixed to "peer", which peerAudioTrack and the tests look up by name. The
        // token for the client under test is stored as a side effect, so a test has to call this
        // before it connects.
        auto peer = std::make_unique<NodePeer>(sfu.url(), room, QStringLiteral("peer"), client);
        token = peer->clientToken();
        EXPECT_FALSE(peer->waitForLine("READY").isEmpty()) << peer->errors().toStdString();
        return peer;
    }

    // Stays empty until the peer is in the room and one of its audio publications has a track, so
    // tests poll it after connecting with autoSubscribe.
    std::optional<TrackId> peerAudioTrack(const Room &room) const
    {
        const auto participants = room.remoteParticipants();
        if (!participants.contains("peer"))
            return std::nullopt;
        for (const TrackPublication &p : participants["peer"].audioPublications()) {
            if (p.track)
                return p.track;
        }
        return std::nullopt;
    }

    velk::test::TestSfuProcess sfu;
    QString token;
    int handlesBefore = 0;
};

} // namespace

TEST_F(SfuRoom, JoinsSeesThePeerAndExchangesDataBothWays)
{
    auto peer = peerIn("rtc-data", "diags-data");
    CoreRoom room;
    QSignalSpy received(&room, &Room::dataReceived);
    // Created before the connect so that it watches the event loop for the whole time the join
    // takes.
    velk::test::EventLoopChecker joining;
    auto joined = outcomeOf(room.connect(sfu.url(), token, ConnectOptions{}));
    ASSERT_FALSE(joined.error) << joined.what.toStdString();
    EXPECT_TRUE(joining.keptTurning());
    EXPECT_EQ(room.connectionState(), ConnectionState::Connected);
    EXPECT_EQ(room.name(), std::optional<QString>("rtc-data"));
    // The peer may show up slightly after connect has finished, so its presence is polled and not
    // read once.
    EXPECT_TRUE(spinUntil([&] { return room.remoteParticipants().contains("peer"); }, 5s));
    EXPECT_FALSE(peer->waitForLine("JOINED diags-data").isEmpty());
    // The core tries /rtc/v1 first: joined there where it is served, with no
    // failed attempt; on the classic path alone after falling back.
    const bool v1Served = sfu.signalPath() != "classic";
    EXPECT_EQ(sfu.joinPathOf("diags-data"), v1Served ? "v1" : "classic");
    if (v1Served)
        EXPECT_EQ(sfu.refusedV1Upgrades(), 0);
    else
        EXPECT_GE(sfu.refusedV1Upgrades(), 1);

    ASSERT_FALSE(outcomeOf(room.publishData("ping")).error);
    // The peer prints sender, topic and payload; the dash is what it prints for a packet sent
    // without a topic.
    EXPECT_FALSE(peer->waitForLine("DATA diags-data - ping").isEmpty());
    // Must be fatal, because the next line reads the first entry of the spy.
    ASSERT_TRUE(spinUntil([&] { return received.size() >= 1; }, 10s));
    const DataPacket echo = received.at(0).at(0).value<DataPacket>();
    EXPECT_EQ(echo.payload, "echo:ping");
    EXPECT_EQ(echo.senderIdentity, "peer");
    EXPECT_EQ(echo.topic, "echo");

    ASSERT_FALSE(outcomeOf(room.publishData(R"({"type":"text_message","text":"hi"})", "chat")).error);
    // A packet over the data channel's limit fails with the core's own text.
    auto huge = outcomeOf(room.publishData(QByteArray(70000, 'x')));
    EXPECT_TRUE(huge.threw<RoomError>());
    EXPECT_TRUE(huge.what.contains("exceeds the negotiated maximum message size")) << huge.what.toStdString();
    EXPECT_FALSE(peer->waitForLine(R"(DATA diags-data chat {"type":"text_message","text":"hi"})").isEmpty());

    EXPECT_FALSE(outcomeOf(room.disconnect()).error);
    EXPECT_EQ(room.connectionState(), ConnectionState::Disconnected);
    EXPECT_TRUE(room.remoteParticipants().isEmpty());
    EXPECT_FALSE(peer->waitForLine("LEFT diags-data").isEmpty());
    // After an awaited disconnect the handles are expected to be gone at once, while the room
    // object still exists. The tests that destroy a connected room have to poll for this.
    EXPECT_EQ(OwnedHandle::live(), handlesBefore);
    auto late = outcomeOf(room.publishData("ping"));
    EXPECT_EQ(late.what, "Room is not connected");
}

TEST_F(SfuRoom, MicrophoneToneAndThePeersAudioGiveBitRatesBothWays)
{
    auto peer = peerIn("rtc-stats", "diags-stats");
    CoreRoom::Settings settings;
    // Two reports a second for a track let the ten-second wait below see enough of them.
    settings.statisticsInterval = 500ms;
    CoreRoom room(settings);
    QSignalSpy published(&room, &Room::localTrackPublished);
    QSignalSpy subscribed(&room, &Room::remoteTrackSubscribed);
    ConnectOptions options;
    options.autoSubscribe = true;
    options.microphoneEnabled = true;
    ASSERT_FALSE(outcomeOf(room.connect(sfu.url(), token, options)).error);

    ASSERT_TRUE(spinUntil([&] { return !room.localAudioPublications().isEmpty(); }, 10s));
    // Kept as a copy, since the statistics handler compares track ids with it later.
    const TrackPublication microphone = room.localAudioPublications().at(0);
    ASSERT_TRUE(microphone.track);
    EXPECT_EQ(published.size(), 1);
    ASSERT_TRUE(spinUntil([&] { return peerAudioTrack(room).has_value(); }, 10s));
    const TrackId remote = *peerAudioTrack(room);
    EXPECT_GE(subscribed.size(), 1);
    EXPECT_EQ(subscribed.at(0).at(0).toString(), "peer");

    quint64 up = 0, down = 0;
    int updates = 0;
    // Keeps the highest rate seen in each direction, so a slow start or a quiet interval does not
    // lower the result. A report on the other track counts as 0: a microphone report of 48000
    // raises up to 48000, and a later one of 3000 leaves it there.
    QObject::connect(&room, &Room::statisticsUpdated, [&](const TrackStatistics &s) {
        ++updates;
        for (quint64 r : s.outboundBitRates)
            up = std::max(up, s.track == *microphone.track ? r : 0);
        for (quint64 r : s.inboundBitRates)
            down = std::max(down, s.track == remote ? r : 0);
    });
    room.setStatisticsEnabled(*microphone.track, true);
    room.setStatisticsEnabled(remote, true);
    room.setStatisticsEnabled(remote, true); // once is enough
    // Ends early once both directions are above the floor and six reports, counted over both
    // tracks, have come in. The result is not checked here, so that the expectations below can
    // tell which direction fell short.
    spinUntil([&] { return up > kToneFloor && down > kToneFloor && updates >= 6; }, 10s);
    std::printf("[ bit rates ] signal path %s: up %llu bit/s, down %llu bit/s\n", qPrintable(sfu.signalPath()),
                static_cast<unsigned long long>(up), static_cast<unsigned long long>(down));
    EXPECT_GT(up, kToneFloor) << "updates " << updates;
    EXPECT_GT(down, kToneFloor) << "updates " << updates;
    EXPECT_FALSE(outcomeOf(room.disconnect()).error);
    EXPECT_EQ(OwnedHandle::live(), handlesBefore);
}

TEST_F(SfuRoom, APeerThatLeavesMidProbeIsDroppedFromTheRoom)
{
    auto peer = peerIn("rtc-leave", "diags-leave");
    CoreRoom room;
    QSignalSpy left(&room, &Room::participantDisconnected);
    ConnectOptions options;
    options.autoSubscribe = true;
    ASSERT_FALSE(outcomeOf(room.connect(sfu.url(), token, options)).error);
    ASSERT_TRUE(spinUntil([&] { return peerAudioTrack(room).has_value(); }, 10s));
    // Statistics are switched on before the peer stops, so that its track vanishes while it is
    // being measured.
    room.setStatisticsEnabled(*peerAudioTrack(room), true);
    peer->stop();
    ASSERT_TRUE(spinUntil([&] { return left.size() == 1; }, 10s));
    EXPECT_EQ(left.at(0).at(0).toString(), "peer");
    EXPECT_TRUE(room.remoteParticipants().isEmpty());
    spinFor(1500ms); // statistics of the gone track are no longer asked for
    // Losing a measured track must not take the connection down with it.
    EXPECT_EQ(room.connectionState(), ConnectionState::Connected);
    EXPECT_FALSE(outcomeOf(room.disconnect()).error);
    EXPECT_EQ(OwnedHandle::live(), handlesBefore);
}

TEST_F(SfuRoom, AReceivedPacketOverTheLimitIsDropped)
{
    auto peer = peerIn("rtc-big", "diags-big");
    CoreRoom::Settings settings;
    // With a limit of 1000 bytes the 5000-byte packet gives no signal, so "after-big" is the first
    // packet the spy sees.
    settings.maxReceivedPacketBytes = 1000;
    CoreRoom room(settings);
    QSignalSpy received(&room, &Room::dataReceived);
    ASSERT_FALSE(outcomeOf(room.connect(sfu.url(), token, ConnectOptions{})).error);
    ASSERT_FALSE(outcomeOf(room.publishData("big 5000")).error);
    ASSERT_TRUE(spinUntil([&] { return received.size() >= 1; }, 10s));
    // Gives a packet that should have been dropped time to turn up, which the exact count below
    // would then catch.
    spinFor(200ms);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received.at(0).at(0).value<DataPacket>().payload, "after-big");
    EXPECT_FALSE(outcomeOf(room.disconnect()).error);
    EXPECT_EQ(OwnedHandle::live(), handlesBefore);
}

TEST_F(SfuRoom, AConnectThatCompletesAfterTheCallerGaveUpIsLeftAndReleased)
{
    auto peer = peerIn("rtc-late", "diags-late");
    auto room = std::make_unique<CoreRoom>();
    velk::CancelSource giveUp;
    // The task is held and not awaited yet, so that the cancel below arrives while the connect is
    // still under way.
    auto connecting = velk::test::settle(room->connect(sfu.url(), token, ConnectOptions{}, giveUp.token()));
    giveUp.cancel();
    auto out = QCoro::waitFor(std::move(connecting));
    EXPECT_TRUE(out.threw<velk::CancelledError>()) << out.what.toStdString();
    room.reset(); // parked and released before the core is done
    // The caller has already received CancelledError, yet the join still completes at the SFU.
    // Seeing JOINED and then LEFT shows that the late connection is left again and does not linger
    // as a ghost participant.
    EXPECT_FALSE(peer->waitForLine("JOINED diags-late").isEmpty());
    EXPECT_FALSE(peer->waitForLine("LEFT diags-late").isEmpty());
    // The release continues after the room object is gone, so the handle count is polled.
    EXPECT_TRUE(spinUntil([&] { return OwnedHandle::live() == handlesBefore; }, 10s));
}

TEST_F(SfuRoom, ReleasingAConnectedRoomLeavesTheRoom)
{
    auto peer = peerIn("rtc-release", "diags-release");
    auto room = std::make_unique<CoreRoom>();
    ConnectOptions options;
    options.autoSubscribe = true;
    options.microphoneEnabled = true;
    ASSERT_FALSE(outcomeOf(room->connect(sfu.url(), token, options)).error);
    ASSERT_TRUE(spinUntil([&] { return !room->localAudioPublications().isEmpty(); }, 10s));
    // There is no disconnect before this: destroying the room has to leave by itself, with a
    // published microphone and a subscription still in place.
    room.reset();
    EXPECT_FALSE(peer->waitForLine("LEFT diags-release").isEmpty());
    EXPECT_TRUE(spinUntil([&] { return OwnedHandle::live() == handlesBefore; }, 10s));
}

// What happens when a process quits can only be seen from outside, so a separate program joins
// with this token and the test looks at how it ends.
TEST_F(SfuRoom, QuittingWithAConnectedRoomParkedExitsCleanly)
{
    auto peer = peerIn("rtc-quit", "diags-quit");
    QProcess child;
    // Error output goes straight to the test's own, while standard output stays captured for the
    // "joined" check below.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(VELK_RTC_DISPOSE_CHILD), {sfu.url(), token});
    ASSERT_TRUE(child.waitForStarted(5000));
    ASSERT_TRUE(spinUntil([&] { return child.state() == QProcess::NotRunning; }, 40s));
    // NormalExit rules out a crash during shutdown; the exit code alone would not tell the two
    // apart.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_TRUE(child.readAllStandardOutput().contains("joined"));
    // The peer must see the client leave even though its process has ended.
    EXPECT_FALSE(peer->waitForLine("LEFT diags-quit").isEmpty());
}
