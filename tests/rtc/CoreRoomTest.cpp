#include "CoreRoom.h"
#include "CoreClient.h"
#include "OwnedHandle.h"
#include "support/EventLoopChecker.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

using namespace velk::rtc;
using namespace std::chrono_literals;
using velk::test::outcomeOf;
using velk::test::spinUntil;

namespace {

QString closedUrl()
{
    return QStringLiteral("ws://127.0.0.1:%1").arg(velk::test::closedLoopbackPort());
}

CoreClient &startedClient()
{
    CoreClient &client = CoreClient::instance();
    EXPECT_EQ(client.start(CoreLibraryPaths::defaults()), std::nullopt);
    return client;
}

std::string serialized(const proto::FfiEvent &event)
{
    std::string bytes;
    event.SerializePartialToString(&bytes);
    return bytes;
}

void deliver(const proto::FfiEvent &event)
{
    const std::string bytes = serialized(event);
    CoreClient::instance().deliver(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

} // namespace

TEST(CoreRoom, LoadsTheCoreThroughTheNapiStub)
{
    CoreClient &client = startedClient();
    EXPECT_TRUE(client.isRunning());
}

TEST(CoreRoom, ConnectToAClosedPortFailsWithTheCoresConnectionRefused)
{
    startedClient();
    const int handlesBefore = OwnedHandle::live();
    CoreRoom room;
    QSignalSpy states(&room, &Room::connectionStateChanged);
    auto out = outcomeOf(room.connect(closedUrl(), "token", ConnectOptions{}));
    ASSERT_TRUE(out.threw<RoomError>()) << out.what.toStdString();
    EXPECT_TRUE(out.what.contains("Connection refused")) << out.what.toStdString();
    EXPECT_EQ(room.connectionState(), ConnectionState::Disconnected);
    ASSERT_EQ(states.size(), 2);
    EXPECT_EQ(states.at(0).at(0).value<ConnectionState>(), ConnectionState::Connecting);
    EXPECT_EQ(room.name(), std::nullopt);
    EXPECT_EQ(OwnedHandle::live(), handlesBefore);

    // A room object is connected once.
    auto again = outcomeOf(room.connect(closedUrl(), "token", ConnectOptions{}));
    EXPECT_TRUE(again.threw<RoomError>());
    EXPECT_TRUE(again.what.contains("fresh room")) << again.what.toStdString();
}

TEST(CoreRoom, UnconnectedRoomRefusesDataAndDisconnectsAtOnce)
{
    startedClient();
    CoreRoom room;
    auto publish = outcomeOf(room.publishData("{}"));
    EXPECT_TRUE(publish.threw<RoomError>());
    EXPECT_EQ(publish.what, "Room is not connected");
    EXPECT_FALSE(outcomeOf(room.disconnect()).error);
    room.setStatisticsEnabled(42, true); // unknown track: ignored
    EXPECT_EQ(room.connectionState(), ConnectionState::Disconnected);
}

TEST(CoreRoom, CancelledConnectThrowsAndItsLateAnswerIsTakenCareOf)
{
    CoreClient &client = startedClient();
    velk::test::SilentServer server;
    const int handlesBefore = OwnedHandle::live();
    const int pendingBefore = client.pendingCallbacks();
    auto room = std::make_unique<CoreRoom>();
    ConnectOptions options;
    options.socketConnectTimeout = 1s;
    velk::CancelSource cancel;
    QTimer::singleShot(300ms, [&] { cancel.cancel(); });
    velk::test::EventLoopChecker loop;
    auto out = outcomeOf(
        room->connect(QStringLiteral("ws://127.0.0.1:%1").arg(server.port()), "token", options, cancel.token()));
    EXPECT_TRUE(loop.keptTurning());
    EXPECT_TRUE(out.threw<velk::CancelledError>()) << out.what.toStdString();
    EXPECT_EQ(room->connectionState(), ConnectionState::Disconnected);
    room.reset(); // parked and released while the core still tries
    // The core gives up on its own; its answer finds nobody and is dropped.
    EXPECT_TRUE(spinUntil([&] { return client.pendingCallbacks() == pendingBefore; }, 20s));
    EXPECT_EQ(OwnedHandle::live(), handlesBefore);
}

TEST(CoreRoom, DisconnectWhileConnectingGivesTheConnectUp)
{
    CoreClient &client = startedClient();
    velk::test::SilentServer server;
    const int pendingBefore = client.pendingCallbacks();
    CoreRoom room;
    ConnectOptions options;
    options.socketConnectTimeout = 1s;
    auto connecting = velk::test::settle(
        room.connect(QStringLiteral("ws://127.0.0.1:%1").arg(server.port()), "t", options));
    // Only a bound on a hang: at load 50 the core logged its first connect
    // attempt more than 5 s after it was asked to connect.
    EXPECT_TRUE(spinUntil([&] { return server.accepted() > 0; }, 60s));
    EXPECT_FALSE(outcomeOf(room.disconnect()).error);
    auto out = QCoro::waitFor(std::move(connecting));
    EXPECT_TRUE(out.threw<RoomError>());
    EXPECT_EQ(out.what, "Room was disconnected before the connect completed");
    EXPECT_EQ(room.connectionState(), ConnectionState::Disconnected);
    EXPECT_TRUE(spinUntil([&] { return client.pendingCallbacks() == pendingBefore; }, 20s));
}

TEST(CoreRoom, EventsNobodyExpectsAreDroppedWithTheirHandles)
{
    CoreClient &client = startedClient();
    const int handlesBefore = OwnedHandle::live();
    const int unmatchedBefore = client.unmatchedCallbacks();

    // A data packet for a room that does not exist, claiming an enormous
    // buffer at an address that must never be read.
    proto::FfiEvent data;
    proto::RoomEvent *event = data.mutable_room_event();
    event->set_room_handle(987654321);
    proto::DataPacketReceived *packet = event->mutable_data_packet_received();
    packet->set_kind(proto::KIND_RELIABLE);
    packet->set_participant_identity("ghost");
    packet->mutable_user()->mutable_data()->mutable_handle()->set_id(987654322);
    packet->mutable_user()->mutable_data()->mutable_data()->set_data_ptr(16);
    packet->mutable_user()->mutable_data()->mutable_data()->set_data_len(uint64_t(1) << 40);
    deliver(data);

    proto::FfiEvent joined;
    joined.mutable_room_event()->set_room_handle(987654321);
    proto::OwnedParticipant *who = joined.mutable_room_event()->mutable_participant_connected()->mutable_info();
    who->mutable_handle()->set_id(987654323);
    who->mutable_info()->set_identity("ghost");
    deliver(joined);

    // Answers to requests nobody made, one of them a whole room.
    proto::FfiEvent connected;
    connected.mutable_connect()->set_async_id(uint64_t(1) << 60);
    auto *result = connected.mutable_connect()->mutable_result();
    result->mutable_room()->mutable_handle()->set_id(987654324);
    result->mutable_local_participant()->mutable_handle()->set_id(987654325);
    deliver(connected);
    proto::FfiEvent stats;
    stats.mutable_get_stats()->set_async_id((uint64_t(1) << 60) + 1);
    deliver(stats);

    // Bytes that are no event at all.
    const uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x0f, 0x08};
    client.deliver(garbage, sizeof garbage);
    client.deliver(nullptr, 0);

    EXPECT_TRUE(spinUntil([&] { return client.unmatchedCallbacks() == unmatchedBefore + 4; }, 5s));
    EXPECT_EQ(OwnedHandle::live(), handlesBefore);
}

TEST(CoreRoom, QuittingWithAConnectInFlightAndARoomAliveExitsCleanly)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(VELK_RTC_DISPOSE_CHILD), {});
    ASSERT_TRUE(child.waitForStarted(5000));
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}

TEST(CoreRoom, CoreLogLinesNeverCarryTokens)
{
    EXPECT_EQ(CoreClient::safeLogLine("Request: \"GET /rtc HTTP/1.1\\r\\nauthorization: Bearer eyJhbGci.x-y_z\\r\\n\""),
              "Request: \"GET /rtc HTTP/1.1\\r\\nauthorization: Bearer <redacted>\\r\\n\"");
    EXPECT_EQ(CoreClient::safeLogLine("connecting to ws://127.0.0.1:7880/rtc?access_token=abc&sdk=cpp"),
              "connecting to ws://127.0.0.1:7880/rtc?…");
    EXPECT_EQ(CoreClient::safeLogLine("{\"token\":\"secret\"}"), "{\"token\":\"<redacted 6 chars>\"}");
}
