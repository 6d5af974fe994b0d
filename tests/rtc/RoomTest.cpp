/*
 * Checks the state a room keeps about its connection, its remote participants and its local
 * publications, without any network. StateRoom opens up the state-changing calls of Room; the
 * tests make those calls directly and count the resulting signals with QSignalSpy. Each test
 * builds its own room, so nothing carries over from one to the next. The last test changes the
 * state on the test thread while a second thread reads it.
 */
#include "rtc/Room.h"

#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

using namespace velk::rtc;

namespace {

// The smallest room: what a fake does with the shared state.
class StateRoom final : public Room {
public:
    // The overrides do nothing, so in these tests the state moves just through the calls exposed
    // below.
    QCoro::Task<void> connect(QString, QString, ConnectOptions, velk::CancelToken) override { co_return; }
    QCoro::Task<void> disconnect() override { co_return; }
    QCoro::Task<void> publishData(QByteArray, QString) override { co_return; }
    void setStatisticsEnabled(TrackId, bool) override {}

    using Room::addRemoteParticipant;
    using Room::publishLocal;
    using Room::removeAllRemoteParticipants;
    using Room::removeRemoteParticipant;
    using Room::setConnectionState;
    using Room::setRemotePublication;
    using Room::subscribeRemote;
};

// The publication starts without a track, which is how a participant looks before subscribeRemote
// fills the track in.
RemoteParticipant agent()
{
    return RemoteParticipant{"agent-1", "Agent", "PA_1", {TrackPublication{"TR_a", "voice", TrackKind::Audio, {}}}};
}

} // namespace

TEST(RoomState, StateChangesAreReadableAndSignalledOnce)
{
    StateRoom room;
    QSignalSpy states(&room, &Room::connectionStateChanged);
    EXPECT_EQ(room.connectionState(), ConnectionState::Disconnected);
    // Setting the same state twice must not signal again: three calls give two signals, Connecting
    // and then Connected.
    room.setConnectionState(ConnectionState::Connecting);
    room.setConnectionState(ConnectionState::Connecting);
    room.setConnectionState(ConnectionState::Connected);
    ASSERT_EQ(states.size(), 2);
    EXPECT_EQ(states.at(1).at(0).value<ConnectionState>(), ConnectionState::Connected);
    EXPECT_EQ(room.connectionState(), ConnectionState::Connected);
}

TEST(RoomState, ParticipantsArriveWithPublicationsAndTracksAreSubscribed)
{
    StateRoom room;
    QSignalSpy joined(&room, &Room::participantConnected);
    QSignalSpy subscribed(&room, &Room::remoteTrackSubscribed);
    room.addRemoteParticipant(agent());
    room.addRemoteParticipant(agent()); // replaced, not joined twice
    EXPECT_EQ(joined.size(), 1);
    ASSERT_TRUE(room.remoteParticipants().contains("agent-1"));
    EXPECT_FALSE(room.remoteParticipants()["agent-1"].audioPublications().at(0).track);

    // An unknown identity and an unknown publication are both refused without a signal, so the spy
    // ends up with one entry, from the third call.
    EXPECT_FALSE(room.subscribeRemote("nobody", "TR_a", 7));
    EXPECT_FALSE(room.subscribeRemote("agent-1", "TR_missing", 7));
    EXPECT_TRUE(room.subscribeRemote("agent-1", "TR_a", 7));
    ASSERT_EQ(subscribed.size(), 1);
    // The track id must be in the signalled publication as well as in the stored one.
    EXPECT_EQ(subscribed.at(0).at(1).value<TrackPublication>().track, std::optional<TrackId>(7));
    EXPECT_EQ(room.remoteParticipants()["agent-1"].audioPublications().at(0).track, std::optional<TrackId>(7));

    EXPECT_FALSE(room.setRemotePublication("nobody", TrackPublication{"TR_v", "cam", TrackKind::Video, {}}));
    // A new publication id is added beside TR_a. That makes two publications, but still one audio
    // publication because TR_v is video.
    EXPECT_TRUE(room.setRemotePublication("agent-1", TrackPublication{"TR_v", "cam", TrackKind::Video, {}}));
    EXPECT_EQ(room.remoteParticipants()["agent-1"].publications.size(), 2);
    EXPECT_EQ(room.remoteParticipants()["agent-1"].audioPublications().size(), 1);
}

TEST(RoomState, LeavingIsSignalledOnlyForParticipantsThatWereThere)
{
    StateRoom room;
    QSignalSpy left(&room, &Room::participantDisconnected);
    room.removeRemoteParticipant("nobody");
    room.addRemoteParticipant(agent());
    room.addRemoteParticipant(RemoteParticipant{"user-2", "", "PA_2", {}});
    room.removeRemoteParticipant("agent-1");
    // agent-1 has already left, so emptying the room signals user-2 alone. The unknown "nobody"
    // gave no signal, hence two in total.
    room.removeAllRemoteParticipants();
    ASSERT_EQ(left.size(), 2);
    EXPECT_EQ(left.at(0).at(0).toString(), "agent-1");
    EXPECT_EQ(left.at(1).at(0).toString(), "user-2");
    EXPECT_TRUE(room.remoteParticipants().isEmpty());
}

TEST(RoomState, LocalAudioPublicationsOnlyListAudio)
{
    StateRoom room;
    QSignalSpy published(&room, &Room::localTrackPublished);
    room.publishLocal(TrackPublication{"TR_m", "microphone", TrackKind::Audio, TrackId(3)});
    room.publishLocal(TrackPublication{"TR_c", "camera", TrackKind::Video, TrackId(4)});
    EXPECT_EQ(published.size(), 2);
    ASSERT_EQ(room.localAudioPublications().size(), 1);
    EXPECT_EQ(room.localAudioPublications().at(0).track, std::optional<TrackId>(3));
}

TEST(RoomState, ReadersMayRunOnAnotherThreadWhileTheStateChanges)
{
    StateRoom room;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::unique_ptr<QThread> reader(QThread::create([&] {
        while (!stop) {
            // The loop walks its own copy, so a participant removed on the other thread meanwhile
            // does not disturb it.
            const auto participants = room.remoteParticipants();
            for (const RemoteParticipant &p : participants)
                (void)p.audioPublications().size();
            (void)room.connectionState();
            ++reads;
        }
    }));
    reader->start();
    // Runs at least 2000 rounds and goes on until the reader has made 100 passes. The upper bound
    // keeps the test from hanging if the reader hardly gets any time.
    for (int i = 0; i < 2000 || (reads < 100 && i < 5000000); ++i) {
        // Seven identities are reused, so joins, replacements and removals mix: round 4 adds "4"
        // and removes "0", which round 0 had added.
        room.addRemoteParticipant(RemoteParticipant{QString::number(i % 7), "", "", {}});
        room.setConnectionState(i % 2 ? ConnectionState::Connected : ConnectionState::Reconnecting);
        room.removeRemoteParticipant(QString::number((i + 3) % 7));
    }
    stop = true;
    // The thread uses room, stop and reads by reference, so it has to end before they go out of
    // scope.
    reader->wait();
    EXPECT_GT(reads.load(), 0);
}
