// What every room probe shares: the bounded connect and disconnect, the
// parking of finished rooms, the gateway room deletes and the error detail.
#include "rooms/RoomGateway.h"
#include "rooms/RoomParking.h"
#include "rooms/RoomProbeFrame.h"

#include "fixtures/StandInGateway.h"
#include "support/FakeRoom.h"
#include "support/ProbeTestSupport.h"
#include "support/SilentServer.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::DiagLiveKitClient;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

// Shrinks the waits for the tests: the bound on a disconnect comes to about 100 ms.
constexpr RoomProbeTimings kFast{0.1};

// Sleeps on a fresh token instead of the one passed in, so a cancel from the race cannot cut the
// work short.
QCoro::Task<void> finishAfter(std::chrono::milliseconds delay, CancelToken)
{
    co_await sleepUnlessCancelled(delay, CancelToken());
}

// Fails only after the sleep, so the error arrives while the race is already waiting.
QCoro::Task<void> failAfter(std::chrono::milliseconds delay)
{
    co_await sleepUnlessCancelled(delay, CancelToken());
    throw rtc::RoomError(QStringLiteral("signal failure"));
}

// Ends only when the test fires the trigger. The shared pointer is taken by value, so the
// coroutine keeps the trigger alive for as long as it is suspended on it.
QCoro::Task<void> never(std::shared_ptr<Trigger> released)
{
    co_await waitFired(released.get());
}

} // namespace

TEST(RoomFrame, RaceTimeoutHandsOnTheWorkOrTheTimeout)
{
    {
        CancelSource cancel;
        // The two parts of the bound are independent: 8 is the number of seconds the message
        // names, 2000ms is the time really waited. The work needs 20 ms and wins.
        const Outcome<void> out = outcomeOf(raceTimeout(finishAfter(20ms, cancel.token()), cancel, Bound{8, 2000ms}));
        EXPECT_FALSE(out.error) << out.what.toStdString();
        // The deadline, when it comes, changes nothing.
        spinFor(50ms);
    }
    {
        const Outcome<void> out = outcomeOf(raceTimeout(failAfter(20ms), CancelSource(), Bound{8, 2000ms}));
        // The work's own error must come through with its type and text, not be turned into a
        // timeout.
        EXPECT_TRUE(out.threw<rtc::RoomError>());
        EXPECT_EQ(out.what, QStringLiteral("signal failure"));
    }
    {
        auto released = std::make_shared<Trigger>();
        CancelSource cancel;
        QElapsedTimer clock;
        clock.start();
        // Waits 200 ms while the message says 8s, which shows that the text comes from the nominal
        // figure and not from the clock.
        const Outcome<void> out = outcomeOf(raceTimeout(never(released), cancel, Bound{8, 200ms}));
        EXPECT_TRUE(out.threw<TimeoutError>());
        EXPECT_EQ(out.what, QStringLiteral("Room.connect timed out after 8s"));
        EXPECT_GE(clock.elapsed(), 190);
        EXPECT_TRUE(cancel.isCancelled()); // asked to cancel, not awaited
        // The race returned without waiting for the work, which is still suspended. Firing the
        // trigger and turning the event loop lets it finish before the block's variables go.
        released->fire();
        spinFor(10ms);
    }
}

TEST(RoomFrame, TimeoutTextDropsTheFraction)
{
    // The seconds are cut, not rounded: 8.9 gives 8s and not 9s.
    EXPECT_EQ(QString::fromUtf8(TimeoutError(8.9).what()), QStringLiteral("Room.connect timed out after 8s"));
    EXPECT_EQ(QString::fromUtf8(TimeoutError(1).what()), QStringLiteral("Room.connect timed out after 1s"));
}

TEST(RoomFrame, AHangingDisconnectIsLeftAfterItsBound)
{
    FakeRoomScript script;
    script.disconnectHangs = true;
    // The record is shared with the room, so it can still be read after the room is gone.
    auto record = std::make_shared<FakeRoomRecord>();
    auto room = std::make_unique<FakeRoom>(script, record);
    // Only a raw pointer is passed, so the caller keeps ownership and must keep the room alive
    // during the call.
    const qint64 ms = await(disconnectBounded(room.get(), kFast));
    // The return value is the time spent; a leave that hangs uses up the whole bound of about 100
    // ms.
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(record->disconnects, 1);
    room.reset(); // the hanging leave ends with the room
    spinFor(10ms);
    EXPECT_TRUE(record->destroyed);
}

TEST(RoomFrame, ParkedRoomsStayAtLeastTheHoldAndOverlappingParksWaitForALaterTrim)
{
    // Each park starts its own trim after this hold. The first comes due at about 600 ms, and the
    // second, parked at about 200 ms, at about 800 ms.
    RoomParking parking(600ms);
    auto first = std::make_shared<FakeRoomRecord>();
    auto second = std::make_shared<FakeRoomRecord>();
    auto third = std::make_shared<FakeRoomRecord>();
    QElapsedTimer clock;
    clock.start();
    parking.park(std::make_unique<FakeRoom>(FakeRoomScript{}, first));
    spinFor(200ms);
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    parking.park(std::make_unique<FakeRoom>(FakeRoomScript{}, second));

    ASSERT_TRUE(spinUntil([&] { return first->destroyed; }, 3s));
    // The first trim noted one room and finds two, so it takes the oldest and leaves the second.
    // Ten milliseconds are allowed for the timer.
    EXPECT_GE(clock.elapsed(), 590);
    // The second park's trim finds one room, fewer than the two it noted: nothing goes.
    spinUntil([&] { return sinceSecond.elapsed() >= 800; }, 3s);
    EXPECT_FALSE(second->destroyed);
    EXPECT_EQ(parking.count(), 1);

    // A later park's trim takes it.
    parking.park(std::make_unique<FakeRoom>(FakeRoomScript{}, third));
    // The third park noted two rooms and its trim finds two, so the older one goes and the newest
    // stays.
    ASSERT_TRUE(spinUntil([&] { return second->destroyed; }, 3s));
    EXPECT_FALSE(third->destroyed);
    EXPECT_EQ(parking.count(), 1);
}

TEST(RoomFrame, ARoomTaskParksItsRoomOrReleasesItWithoutParking)
{
    // A hold far longer than the test, so no trim can change the count before it is checked.
    RoomParking parking(10s);
    auto parked = std::make_shared<FakeRoomRecord>();
    auto released = std::make_shared<FakeRoomRecord>();
    {
        // Both give up their rooms at the closing brace: the first hands its room to the parking,
        // the second has a null parking and destroys its room at once.
        ParkedRoom a(std::make_unique<FakeRoom>(FakeRoomScript{}, parked), &parking);
        ParkedRoom b(std::make_unique<FakeRoom>(FakeRoomScript{}, released), QPointer<RoomParking>());
    }
    EXPECT_EQ(parking.count(), 1);
    EXPECT_FALSE(parked->destroyed);
    EXPECT_TRUE(released->destroyed);
}

TEST(RoomFrame, ErrorDetailIsTheNonEmptyDetailText)
{
    // The text comes back with its "Create room: " prefix already in place, ready to be used as a
    // result.
    EXPECT_EQ(httpDetail(R"({"detail":"LiveKit not configured"})"),
              QStringLiteral("Create room: LiveKit not configured"));
    // None of these holds a usable text: an empty string, a list, an object, a body that is not
    // JSON, an empty body, and JSON whose top level is an array. Each must give no value, so that
    // the caller can fall back to the status.
    for (const QByteArray &body :
         {QByteArray(R"({"detail":""})"), QByteArray(R"({"detail":[{"msg":"x"}]})"),
          QByteArray(R"({"detail":{"a":1}})"), QByteArray("detail: x"), QByteArray(), QByteArray(R"(["detail"])")}) {
        EXPECT_FALSE(httpDetail(body)) << body.constData();
    }
}

TEST(RoomFrame, NamesStatesAndConnectOptions)
{
    const RoomNames names = RoomNames::fresh(QStringLiteral("diags-join-"), QStringLiteral("VELK Diags Join"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^diags-join-[0-9A-F]{8}$")).match(names.room).hasMatch())
        << names.room.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^diags-join-[0-9A-F]{6}$")).match(names.identity).hasMatch());
    // The prefix diags-join- is 11 characters long, so both calls start at the first hex digit,
    // and the room's eight digits are cut to six to match the identity.
    EXPECT_NE(names.room.mid(11, 6), names.identity.mid(11)); // two UUIDs (equal by chance once in 16M)

    EXPECT_EQ(stateText(rtc::ConnectionState::Disconnected), QStringLiteral(".disconnected"));
    EXPECT_EQ(stateText(rtc::ConnectionState::Connecting), QStringLiteral(".connecting"));
    EXPECT_EQ(stateText(rtc::ConnectionState::Reconnecting), QStringLiteral(".reconnecting"));
    EXPECT_EQ(stateText(rtc::ConnectionState::Connected), QStringLiteral(".connected"));
    EXPECT_EQ(stateText(rtc::ConnectionState::Disconnecting), QStringLiteral(".disconnecting"));

    // Without an argument the options are those of a join that carries no media.
    const rtc::ConnectOptions plain = connectOptions();
    EXPECT_FALSE(plain.autoSubscribe);
    EXPECT_FALSE(plain.microphoneEnabled);
    EXPECT_EQ(plain.reconnectAttempts, 1);
    EXPECT_EQ(plain.reconnectDelay, 300ms);
    EXPECT_EQ(plain.reconnectMaxDelay, 7000ms);
    EXPECT_EQ(plain.socketConnectTimeout, 5000ms);
    EXPECT_EQ(plain.primaryTransportConnectTimeout, 5000ms);
    EXPECT_EQ(plain.publisherTransportConnectTimeout, 5000ms);
    EXPECT_TRUE(plain.iceServers.isEmpty());
    EXPECT_EQ(plain.iceTransportPolicy, rtc::IceTransportPolicy::All);
    EXPECT_FALSE(plain.dscpEnabled);
    EXPECT_EQ(plain.protocolVersion, 16);
    EXPECT_EQ(plain.clientProtocol, 1);
    // The one flag turns on both subscribing and the microphone.
    const rtc::ConnectOptions media = connectOptions(true);
    EXPECT_TRUE(media.autoSubscribe);
    EXPECT_TRUE(media.microphoneEnabled);
}

TEST(RoomFrame, TheDeleteLogsOneLineThatNeverNamesTheRoom)
{
    StandInGateway gateway;
    ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();
    // Captures the status and then the body excerpt, which may be empty. The room's name has no
    // place in the pattern.
    const QRegularExpression line(QStringLiteral("^DELETE /voice/rooms \u2192 (\\d+) \\d+ms (.*)$"));

    // Unknown room: the stand-in says 404; any status is only logged.
    const QString missing = await(deleteRoom(gateway.baseURL(), QStringLiteral("diags-join-ABCDEF12")));
    const auto m = line.match(missing);
    ASSERT_TRUE(m.hasMatch()) << missing.toStdString();
    EXPECT_EQ(m.captured(1), QStringLiteral("404"));
    EXPECT_FALSE(missing.contains(QStringLiteral("ABCDEF12")));

    // A body whose first 200 bytes end inside a character logs no body text.
    ASSERT_TRUE(
        gateway.setRoute(QStringLiteral("DELETE /voice/rooms/*"),
                         QJsonObject{{"status", 200},
                                     {"body", QString(199, QLatin1Char('a')) + QStringLiteral("\u00e9\u00e9")}}));
    // The 199 letters leave one byte of the 200, but each accented character takes two in UTF-8,
    // so the cut falls in the middle of the first one.
    const QString cut = await(deleteRoom(gateway.baseURL(), QStringLiteral("r")));
    ASSERT_TRUE(line.match(cut).hasMatch()) << cut.toStdString();
    // The line ends right after the time and its blank, so the excerpt was dropped whole,
    // including the 199 letters that were readable.
    EXPECT_TRUE(cut.endsWith(QStringLiteral("ms "))) << cut.toStdString();

    const QString refused = await(
        deleteRoom(QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort()), QStringLiteral("r")));
    // Without an HTTP reply there is no status to show, so the line says failed and gives the
    // error text.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^DELETE /voice/rooms failed \\d+ms: .+$")).match(refused).hasMatch())
        << refused.toStdString();
    // An address that does not parse is reported as skipped, with no time, as no request is sent.
    EXPECT_EQ(await(deleteRoom(QStringLiteral("::not a url"), QStringLiteral("r"))),
              QStringLiteral("DELETE skipped \u2014 bad URL"));
}

TEST(RoomFrame, AQueuedDeleteRunsThroughTheOwnerAndLogsOnlyItsQueueLine)
{
    StandInGateway gateway;
    ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();
    // The delay keeps the delete under way long enough for the pending count below to be checked.
    ASSERT_TRUE(
        gateway.setRoute(QStringLiteral("DELETE /voice/rooms/*"), QJsonObject{{"status", 200}, {"delayMs", 200}}));
    DetachedWork detached;
    // Starts with a line in it, to show that the queue line is added after what is there.
    QStringList log{QStringLiteral("earlier")};
    queueRoomDelete(&detached, gateway.baseURL(), QStringLiteral("diags-x-1"), log);
    EXPECT_EQ(log,
              (QStringList{QStringLiteral("earlier"), QStringLiteral("DELETE /voice/rooms queued (non-blocking)")}));
    // The call returned at once while the delete still runs on its owner.
    EXPECT_EQ(detached.pending(), 1);
    await(detached.drained());
    const auto deletes = gateway.requests(QStringLiteral("DELETE"), QStringLiteral("/voice/rooms/diags-x-1"));
    EXPECT_EQ(deletes.size(), 1);
    // The finished delete adds nothing to the log; its outcome is not reported there.
    EXPECT_EQ(log.size(), 2);

    // Without an owner nothing is started, but the line is still written.
    queueRoomDelete(nullptr, gateway.baseURL(), QStringLiteral("diags-x-2"), log);
    EXPECT_EQ(log.size(), 3);
}
