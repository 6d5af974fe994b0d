// The plain join and the agent join on scripted rooms, with the stand-in
// gateway answering (or refusing) the room, token and session calls.
#include "support/RoomProbeTestSupport.h"

#include <QElapsedTimer>

using namespace velk;
using namespace velk::test;
using namespace velk::DiagLiveKitClient;

namespace {

// The plain join's own queue line, longer than the one queueRoomDelete writes in RoomFrameTest.
// The plain join's tests hand it to expectWrapUp, while the agent join's tests rely on that
// helper's default.
const QString kJoinQueued = QStringLiteral(
    "DELETE /voice/rooms queued (non-blocking; empty_timeout cleans up if needed)");
const QString kArrow = QStringLiteral(" \u2192 ");

// Both helpers run a probe to its end and return its result, so a test must set script() and the
// gateway's replies before it calls them.
class JoinProbes : public RoomProbeBench {
protected:
    ProbeResult join() { return run(clientJoinRoundTrip(setup(), gateway.baseURL())); }
    // An empty hint stands for no hint; the probe then adds nothing to its failure text.
    ProbeResult agentJoin(const QString &hint = {})
    {
        return run(agentJoinRoundTrip(setup(), gateway.baseURL(), hint));
    }
};

} // namespace

// ------------------------------------------------------------ the plain join

TEST_F(JoinProbes, AJoinLogsEveryStepAndLeavesTheRoomParkedAndItsDeleteQueued)
{
    const ProbeResult r = join();
    EXPECT_TRUE(r.ok) << r.detail.toStdString();
    EXPECT_TRUE(matches(QStringLiteral("Joined diags-join-[0-9A-F]{8} via .+ \\(\\d+ ms\\)"), r.detail))
        << r.detail.toStdString();
    const QString room = createdRoom();
    EXPECT_TRUE(r.detail.startsWith(QStringLiteral("Joined ") + room + QStringLiteral(" via ")));

    const auto record = rooms->last();
    // Has to stop the test when no room was made, since every check below reads through this
    // record.
    ASSERT_TRUE(record);
    EXPECT_TRUE(matches(QStringLiteral("ws://127\\.0\\.0\\.1:\\d+"), record->url)) << record->url.toStdString();
    // The plain join only proves that a connection comes up, so it neither subscribes to media nor
    // opens the microphone.
    EXPECT_FALSE(record->options.autoSubscribe);
    EXPECT_FALSE(record->options.microphoneEnabled);
    EXPECT_EQ(record->connects, 1);
    EXPECT_EQ(record->disconnects, 1);

    const QStringList l = lines(r);
    ASSERT_EQ(l.size(), 9) << r.log.toStdString();
    EXPECT_EQ(l[0], QStringLiteral("POST /voice/rooms") + kArrow + QStringLiteral("200 room=") + room);
    EXPECT_EQ(jsonOf(l[1].toUtf8()).value("room_name").toString(), room);
    EXPECT_EQ(l[2], QStringLiteral("POST /voice/tokens") + kArrow + QStringLiteral("200"));
    // The log gives the token's length, not its text, and the identity must be the same one that
    // was sent in the token request.
    EXPECT_EQ(l[3],
              QStringLiteral("token url=%1 len=%2 identity=").arg(record->url).arg(record->token.size())
                  + lastBody("POST", "/voice/tokens").value("participant_identity").toString());
    // The identity ends in six hex digits where the room name ends in eight.
    EXPECT_TRUE(matches(QStringLiteral("token url=\\S+ len=\\d+ identity=diags-join-[0-9A-F]{6}"), l[3]));
    EXPECT_EQ(l[4], QStringLiteral("Room.connect(") + record->url + QStringLiteral(")\u2026"));
    EXPECT_TRUE(matches(QStringLiteral("connected state=\\.connected room\\.name=fake-room connect_ms=\\d+"), l[5]))
        << l[5].toStdString();
    EXPECT_TRUE(matches(QStringLiteral("disconnect_ms=\\d+"), l[6]));
    expectWrapUp(r, kJoinQueued);

    EXPECT_EQ(lastBody("POST", "/voice/tokens").value("participant_name").toString(),
              QStringLiteral("VELK Diags Join"));
    EXPECT_EQ(lastBody("POST", "/voice/rooms").value("max_participants").toInt(), 2);
    // The probe has returned but the room still sits in the parking, so it must not be destroyed
    // yet.
    EXPECT_EQ(parking.count(), 1);
    // The delete was only queued on the detached work, so it has to finish before the gateway's
    // requests are counted.
    await(detached.drained());
    EXPECT_EQ(deletesOf(room), 1);
    EXPECT_TRUE(spinUntil([&] { return record->destroyed; }, 3s)); // released after its time in the parking
}

TEST_F(JoinProbes, AConnectThatNeverReturnsTimesOutAtItsBoundWithTheLocalNetworkHint)
{
    script().connect = FakeRoomScript::Connect::Hang;
    QElapsedTimer clock;
    clock.start();
    const ProbeResult r = join();
    // The messages keep the nominal 8s, but the bench's shortened timings make the real wait about
    // 800 ms. The lower bound leaves 20 ms for timer slack, and the upper one shows that the full
    // eight seconds were not spent.
    EXPECT_GE(clock.elapsed(), 780);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(
        r.detail,
        QStringLiteral(
            "Room.connect timed out after 8s \u2014 if macOS asked for Local Network access, allow VELK Diags and re-run"));
    const QStringList l = lines(r);
    // The wrap-up takes the last two lines, so the third from the end is the last one the connect
    // itself wrote.
    EXPECT_EQ(l.at(l.size() - 3), QStringLiteral("timeout after 8s"));
    expectWrapUp(r, kJoinQueued);
    const auto record = rooms->last();
    EXPECT_EQ(record->disconnects, 0); // parked without a leave
    EXPECT_EQ(parking.count(), 1);
    await(detached.drained());
    EXPECT_EQ(deletesOf(createdRoom()), 1);
    // The parking releases the room in the end, and with it the hanging connect.
    EXPECT_TRUE(spinUntil([&] { return record->destroyed; }, 3s));
}

TEST_F(JoinProbes, ConnectErrorsAndOtherStatesFailTheJoin)
{
    script().connect = FakeRoomScript::Connect::Throw;
    script().connectError = QStringLiteral("engine: signal failure: Connection refused (os error 111)");
    ProbeResult r = join();
    EXPECT_EQ(r.detail,
              QStringLiteral("LiveKit join failed: engine: signal failure: Connection refused (os error 111)"));
    // The newline on either side shows that the failure has a line to itself, neither first nor
    // last in the log.
    EXPECT_TRUE(r.log.contains(
        QStringLiteral("\nRoom.connect failed: engine: signal failure: Connection refused (os error 111)\n")));
    expectWrapUp(r, kJoinQueued);
    // A connect that threw left nothing to disconnect from, so the room is parked without a leave.
    EXPECT_EQ(rooms->last()->disconnects, 0);

    // The second join runs in the same bench, so the script must be set back from Throw first.
    // From here rooms->last() is the second room's record.
    script().connect = FakeRoomScript::Connect::Succeed;
    // A connect that returns is not enough: any state but connected fails the join. The missing
    // room name is logged as (nil).
    script().stateAfterConnect = rtc::ConnectionState::Reconnecting;
    script().roomName.reset();
    r = join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, QStringLiteral("Join finished but state=.reconnecting"));
    EXPECT_TRUE(r.log.contains(QStringLiteral("connected state=.reconnecting room.name=(nil) connect_ms=")));
    // This connect did return, so the room is left properly even though the join counts as failed.
    EXPECT_EQ(rooms->last()->disconnects, 1);
    expectWrapUp(r, kJoinQueued);
}

TEST_F(JoinProbes, AHangingLeaveCostsAtMostItsBound)
{
    script().disconnectHangs = true;
    const ProbeResult r = join();
    // A slow leave does not turn a good join into a failure.
    EXPECT_TRUE(r.ok) << r.detail.toStdString();
    const QStringList l = lines(r);
    const qint64 ms = l[6].mid(QStringLiteral("disconnect_ms=").size()).toLongLong();
    // The shortened bound is about 100 ms, with 5 ms allowed for the timer.
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 1000);
}

TEST_F(JoinProbes, GatewayFailuresBeforeTheRoomEndWithoutRoomDeleteOrTotal)
{
    // Nothing listening: no log at all.
    ProbeResult r = run(clientJoinRoundTrip(setup(), QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort())));
    EXPECT_FALSE(r.ok);
    // Only the prefix is fixed, because the rest is the network layer's own error text.
    EXPECT_TRUE(r.detail.startsWith(QStringLiteral("Create room: "))) << r.detail.toStdString();
    EXPECT_TRUE(r.log.isEmpty());

    // Refused with a string detail, then with a list (validation errors).
    ASSERT_TRUE(
        gateway.setRoute("POST /voice/rooms",
                         QJsonObject{{"status", 503}, {"json", QJsonObject{{"detail", "LiveKit not configured"}}}}));
    r = join();
    EXPECT_EQ(r.detail, QStringLiteral("Create room: LiveKit not configured"));
    // The create request's two lines are all there is: no room exists yet, so no delete line and
    // no total follow.
    EXPECT_EQ(lines(r).size(), 2);
    ASSERT_TRUE(gateway.setRoute("POST /voice/rooms",
                                 QJsonObject{{"status", 422}, {"json", QJsonObject{{"detail", QJsonArray{1}}}}}));
    r = join();
    // A detail that is not a string cannot be shown as text, so the message falls back to the
    // status.
    EXPECT_EQ(r.detail, QStringLiteral("Create room HTTP 422"));
    // No room client is created until the gateway has answered the earlier calls.
    EXPECT_TRUE(rooms->records().isEmpty());
    EXPECT_TRUE(gateway.requests(QStringLiteral("DELETE"), QStringLiteral("/voice/rooms/") + createdRoom()).isEmpty());
}

TEST_F(JoinProbes, TokenFailuresDeleteTheRoomBeforeReturningAndNeverLogTheToken)
{
    // What the token route answers, and the result text expected from it.
    struct Case {
        int status;
        QString url;
        QString detail;
    };
    // The first url is only blanks and counts as missing once trimmed, even with status 200. The
    // second has a usable url, so it is the status alone that fails it.
    const QList<Case> cases = {
        {200, QStringLiteral("   "), QStringLiteral("Token OK but LiveKit url missing")},
        {500, QStringLiteral("ws://127.0.0.1:1"), QStringLiteral("Token HTTP 500")},
    };
    for (const Case &c : cases) {
        issueToken(QStringLiteral("secret-join-token-%1").arg(c.status), c.url, c.status);
        const ProbeResult r = join();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.detail, c.detail);
        const QStringList l = lines(r);
        // Two lines for the room, one for the token status, then the delete, then the excerpt of
        // the token reply.
        ASSERT_EQ(l.size(), 5) << r.log.toStdString();
        EXPECT_EQ(l[2], QStringLiteral("POST /voice/tokens") + kArrow + QString::number(c.status));
        EXPECT_TRUE(l[3].startsWith(QStringLiteral("DELETE /voice/rooms") + kArrow + QStringLiteral("200 ")))
            << l[3].toStdString();
        // "secret-join-token-" has 18 characters and the status adds three, hence 21. The token's
        // length may be logged, its text may not.
        EXPECT_TRUE(l[4].contains(QStringLiteral("<redacted 21 chars>"))) << l[4].toStdString();
        // Deleted before the probe returned.
        EXPECT_EQ(deletesOf(createdRoom()), 1);
    }
    EXPECT_TRUE(rooms->records().isEmpty());

    // An empty token is no token.
    issueToken(QString(), QStringLiteral("ws://127.0.0.1:1"));
    // The status was fine but the token is unusable, so the failure text names a 200.
    EXPECT_EQ(join().detail, QStringLiteral("Token HTTP 200"));
}

TEST_F(JoinProbes, ATokenIsUsedAsIssuedAndItsUrlTrimmed)
{
    issueToken(QStringLiteral(" spaced-token "), QStringLiteral("  ws://127.0.0.1:9/rtc?access_token=abc \n"));
    const ProbeResult r = join();
    EXPECT_TRUE(r.ok) << r.detail.toStdString();
    // Blanks inside the token's quotes are part of it; trimming them would change the credential
    // that the issuer handed out.
    EXPECT_EQ(rooms->last()->token, QStringLiteral(" spaced-token "));
    // The client still gets the query; only the log leaves it out.
    EXPECT_EQ(rooms->last()->url, QStringLiteral("ws://127.0.0.1:9/rtc?access_token=abc"));
    // A url's query is never logged.
    EXPECT_FALSE(r.log.contains(QStringLiteral("abc")));
    // The twelve characters of spaced-token and the blank on each side make 14, so the length too
    // is that of the untrimmed token.
    EXPECT_TRUE(r.log.contains(QStringLiteral(" len=14 ")));
}

// ------------------------------------------------------------ the agent join

TEST_F(JoinProbes, TheAgentJoinPassesWhenAnyoneJoinsWithinTheWait)
{
    // Well inside the shortened wait, which lasts about 1500 ms for a nominal 15s.
    script().arrivals = {{300ms, fakeAgent(QStringLiteral("agent-7"))}};
    const ProbeResult r = agentJoin(QStringLiteral("unused hint"));
    EXPECT_TRUE(r.ok) << r.detail.toStdString() << r.log.toStdString();
    EXPECT_TRUE(matches(QStringLiteral("Agent joined diags-agent-[0-9A-F]{8} \\(\\d+ ms\\)"), r.detail))
        << r.detail.toStdString();
    const QStringList l = lines(r);
    ASSERT_EQ(l.size(), 10) << r.log.toStdString();
    EXPECT_EQ(l[4], QStringLiteral("Room.connect ok state=.connected"));
    EXPECT_EQ(l[5], QStringLiteral("POST /voice/sessions/start") + kArrow + QStringLiteral("200"));
    EXPECT_TRUE(matches(QStringLiteral("remote_wait_ms=\\d+ remotes=agent-7"), l[7])) << l[7].toStdString();
    expectWrapUp(r);
    // The hint explains a missing agent, so a join that passes must not mention it.
    EXPECT_FALSE(r.log.contains(QStringLiteral("unused hint")));

    const QJsonObject session = lastBody("POST", "/voice/sessions/start");
    // An exact count, so a field added to or dropped from the session request fails here even if
    // no line below names it.
    EXPECT_EQ(session.size(), 8);
    EXPECT_EQ(session.value("room_name").toString(), createdRoom());
    EXPECT_EQ(session.value("model").toString(), QStringLiteral("gpt-realtime"));
    EXPECT_EQ(session.value("instructions").toString(), QStringLiteral("You are VELK Diags. Reply briefly."));
    EXPECT_EQ(session.value("interaction_mode").toString(), QStringLiteral("continuous"));
    EXPECT_FALSE(session.contains("backend_model"));
    EXPECT_EQ(lastBody("POST", "/voice/tokens").value("participant_name").toString(),
              QStringLiteral("VELK Diags AgentJoin"));
}

TEST_F(JoinProbes, AnAgentAlreadyThereIsSeenAtTheFirstLook)
{
    // With no delay the agent may be present before the probe starts to wait, so the probe must
    // look at who is there and not rely on a later arrival.
    script().arrivals = {{0ms, fakeAgent()}};
    const ProbeResult r = agentJoin();
    EXPECT_TRUE(r.ok) << r.detail.toStdString();
}

TEST_F(JoinProbes, AMissingAgentEndsWithTheTrimmedHint)
{
    QElapsedTimer clock;
    clock.start();
    ProbeResult r = agentJoin(QStringLiteral("  bad key \n"));
    // The nominal 15s shrinks to about 1500 ms; 20 ms are allowed for the timer.
    EXPECT_GE(clock.elapsed(), 1480);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, QStringLiteral("Voice agent did not join within 15s \u2014 bad key"));
    QStringList l = lines(r);
    // Nobody came, so the list after remotes= is empty. The hint line follows it, which puts this
    // one fourth from the end.
    EXPECT_TRUE(matches(QStringLiteral("remote_wait_ms=\\d+ remotes="), l.at(l.size() - 4))) << r.log.toStdString();
    EXPECT_EQ(l.at(l.size() - 3), QStringLiteral("agent_hint=bad key"));
    expectWrapUp(r);
    // The connect had succeeded, so the room is left once even though no agent came.
    EXPECT_EQ(rooms->last()->disconnects, 1);

    // A hint of nothing but white space is empty after trimming and counts as none: no dash in the
    // result, no line in the log.
    r = agentJoin(QStringLiteral(" \n\t "));
    EXPECT_EQ(r.detail, QStringLiteral("Voice agent did not join within 15s"));
    EXPECT_FALSE(r.log.contains(QStringLiteral("agent_hint=")));
}

TEST_F(JoinProbes, TheAgentJoinReportsSessionAndConnectFailures)
{
    ASSERT_TRUE(gateway.setRoute("POST /voice/sessions/start",
                                 QJsonObject{{"status", 500}, {"json", QJsonObject{{"detail", "agent offline"}}}}));
    ProbeResult r = agentJoin(QStringLiteral("hint"));
    // Here the result gives only the status, where a refused room create would show the gateway's
    // detail text.
    EXPECT_EQ(r.detail, QStringLiteral("sessions/start HTTP 500"));
    EXPECT_TRUE(r.log.contains(QStringLiteral("agent offline"))); // only in the excerpt
    expectWrapUp(r);
    EXPECT_EQ(rooms->last()->disconnects, 1);

    // Puts the gateway's usual answers back, so that the hanging connect is the only fault in the
    // second run.
    ASSERT_TRUE(gateway.clearRoutes());
    script().connect = FakeRoomScript::Connect::Hang;
    r = agentJoin(QStringLiteral("hint"));
    // The agent join passes on the bare timeout text, without the Local Network advice that the
    // plain join adds.
    EXPECT_EQ(r.detail, QStringLiteral("LiveKit join failed: Room.connect timed out after 8s"));
    const QStringList l = lines(r);
    EXPECT_EQ(l.at(l.size() - 3), QStringLiteral("Room.connect failed: Room.connect timed out after 8s"));
    expectWrapUp(r);
}
