// The voice-room probes against the stand-in gateway, a real child process on
// an ephemeral loopback port that keeps its rooms in memory. Failures are
// injected per route (and per request with "after").
#include "probes/gateway/VoiceRoomProbes.h"
#include "gatewayapi/VoiceRoomRequests.h"

#include "fixtures/StandInGateway.h"
#include "support/ProbeTestSupport.h"
#include "support/SilentServer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace velk::DiagProbes {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// VoiceRoomList. It makes a failed comparison of two lists readable, and it shows at most 200
// characters of the log so that a long body does not flood the output.
inline void PrintTo(const VoiceRoomList &r, std::ostream *os)
{
    *os << "{ok=" << r.ok << " detail=\"" << r.detail.toStdString() << "\" names=["
        << r.names.join(QLatin1Char(',')).toStdString() << "] log=\"" << r.log.left(200).toStdString() << "\"}";
}
} // namespace velk::DiagProbes

namespace {

// The expected log lines are built from this, so the spaces on both sides of the arrow are part of
// the format under test.
const QString kArrow = QStringLiteral(" \u2192 ");

// Builds a canned reply for setRoute. The body travels as a plain string, so it can also be HTML
// or broken JSON.
QJsonObject bodyReply(int status, const QString &body)
{
    return QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("body"), body}};
}

// The text is passed on without being parsed, which lets a case hand in something that is not JSON
// at all.
QJsonObject jsonReply(int status, const char *json)
{
    return bodyReply(status, QString::fromUtf8(json));
}

// Builds a reply that never comes: the request stays open until the client side gives up, which is
// how the timeout tests reach their limit.
QJsonObject hang()
{
    return QJsonObject{{QStringLiteral("hang"), true}};
}

// A key that is absent or holds something other than a string yields an empty string, so a
// comparison fails instead of crashing.
QString text(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1StringView(key)).toString();
}

QJsonObject bodyOf(const QJsonObject &record)
{
    return QJsonDocument::fromJson(text(record, "body").toUtf8()).object();
}

// "METHOD /path" of every recorded request, in arrival order.
QStringList routesOf(const QList<QJsonObject> &records)
{
    QStringList routes;
    for (const QJsonObject &r : records)
        routes << text(r, "method") + QLatin1Char(' ') + text(r, "path");
    return routes;
}

// Anchoring makes the pattern cover the whole subject, so extra text before or after it fails the
// match. Room names can be put into a pattern unescaped because they hold just letters, digits and
// hyphens.
bool matches(const QString &pattern, const QString &subject)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(subject).hasMatch();
}

// GoogleTest builds a new fixture object for each test, so rooms, canned routes and recorded
// requests do not carry over from one test to the next. Within a test they do pile up, which is
// why loops over cases clear the requests between runs.
class VoiceRoomProbes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString(); }

    // An HTTP error status comes back as a list with ok false, while a failed transfer throws. A
    // throw is recorded as a test failure here and replaced by an empty list, so a test that
    // expects one has to call outcomeOf itself.
    DiagProbes::VoiceRoomList list()
    {
        Outcome<DiagProbes::VoiceRoomList> out = outcomeOf(DiagProbes::listVoiceRooms(gateway.baseURL()));
        EXPECT_FALSE(out.error) << out.what.toStdString();
        return out.value.value_or(DiagProbes::VoiceRoomList{});
    }
    // For runs that end in a result, good or bad. A probe that throws fails the test here, so
    // tests that expect a throw or a cancel use runProbe directly.
    ProbeResult verify()
    {
        ProbeOutcome out = runProbe(DiagProbes::createRoomAndVerifyListed(gateway.baseURL()));
        EXPECT_TRUE(out.result) << out.what.toStdString();
        return out.result.value_or(ProbeResult{});
    }
    // With verifyListed true the probe also lists the rooms twice, once after the create and once
    // after the session start.
    ProbeResult sequence(bool verifyListed)
    {
        ProbeOutcome out = runProbe(DiagProbes::plenClientRoomSequence(gateway.baseURL(), verifyListed));
        EXPECT_TRUE(out.result) << out.what.toStdString();
        return out.result.value_or(ProbeResult{});
    }
    // The room the probe created, from the stand-in's record of it.
    QString createdRoom()
    {
        // The probe makes up a random name, so the request body is the place to learn it. The
        // request is recorded even when a canned reply answers it. Call this before clearRequests;
        // without a create it returns an empty string.
        const auto creates = gateway.requests(QStringLiteral("POST"), QStringLiteral("/voice/rooms"));
        return creates.isEmpty() ? QString() : text(bodyOf(creates.last()), "room_name");
    }
    // Filters by method alone because the path of a delete ends in the random room name.
    QList<QJsonObject> deletes()
    {
        QList<QJsonObject> found;
        for (const QJsonObject &r : gateway.requests()) {
            if (text(r, "method") == QLatin1String("DELETE"))
                found << r;
        }
        return found;
    }
    // The rooms the stand-in still holds.
    QStringList roomsLeft()
    {
        // A canned reply for the list route would hide the real rooms, so the routes are reset
        // first. The list call that follows is itself recorded as a GET, so check the recorded
        // routes before calling this.
        EXPECT_TRUE(gateway.clearRoutes());
        return list().names;
    }

    // Starts with the fixture and goes away with it, which ties the child process to a single
    // test.
    StandInGateway gateway;
};

// ------------------------------------------------------------------ the list

TEST_F(VoiceRoomProbes, ListReadsNamesOfRoomObjectsOnly)
{
    struct Case {
        int status;
        const char *body;
        bool ok;
        QString detail;
        QStringList names;
    };
    // A name that is not a string falls back to room_name, but an empty string counts as a name:
    // the second case gives "c" from name 5, then "" although room_name is "d", and the null entry
    // is skipped, so two rooms. One entry that is not an object empties the whole list while ok
    // stays true. Of the statuses, 201 is refused like 500, even with a usable body.
    const QList<Case> cases = {
        {200, R"({"rooms":[{"name":"a"},{"room_name":"b"},{}]})", true, QStringLiteral("Listed 2 room(s)"), {"a", "b"}},
        {200,
         R"({"rooms":[{"name":5,"room_name":"c"},{"name":"","room_name":"d"},{"room_name":null}]})",
         true,
         QStringLiteral("Listed 2 room(s)"),
         {"c", ""}},
        {200, R"({"rooms":[{"name":"a"},"b"]})", true, QStringLiteral("Listed 0 room(s)"), {}},
        {200, R"({"rooms":{"name":"a"}})", true, QStringLiteral("Listed 0 room(s)"), {}},
        {200, R"({"count":3})", true, QStringLiteral("Listed 0 room(s)"), {}},
        {200, R"([{"name":"a"}])", false, QStringLiteral("Could not decode /voice/rooms"), {}},
        {200, "rooms: a, b", false, QStringLiteral("Could not decode /voice/rooms"), {}},
        {201, R"({"rooms":[{"name":"a"}]})", false, QStringLiteral("GET /voice/rooms HTTP 201"), {}},
        {500, R"({"detail":"SFU down"})", false, QStringLiteral("GET /voice/rooms HTTP 500"), {}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /voice/rooms"), jsonReply(c.status, c.body)));
        DiagProbes::VoiceRoomList expected;
        expected.ok = c.ok;
        expected.detail = c.detail;
        // These bodies are far shorter than the log limit, so the log has to equal the body, in
        // the failing cases too.
        expected.log = QString::fromUtf8(c.body);
        expected.names = c.names;
        EXPECT_EQ(list(), expected) << c.body;
    }
}

TEST_F(VoiceRoomProbes, ListLogIsCutWhileTheWholeBodyIsRead)
{
    // 3,000 bytes whose only room sits at the end.
    QString body = QStringLiteral(R"({"pad":")");
    const QString tail = QStringLiteral(R"(","rooms":[{"name":"last"}]})");
    // The opening takes 8 bytes and the tail 28, so 2964 filler characters bring the body to
    // exactly 3000. It is plain ASCII, so characters and bytes count the same.
    body += QString(3000 - body.size() - tail.size(), QLatin1Char('p')) + tail;
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /voice/rooms"), bodyReply(200, body)));
    DiagProbes::VoiceRoomList result = list();
    // The name lies past the cut, so finding it proves that parsing uses the full body and not the
    // shortened log text.
    EXPECT_EQ(result.names, QStringList{QStringLiteral("last")});
    EXPECT_EQ(result.log, body.left(1200));

    // The cut falls inside a two-byte character: the log is empty.
    const QString split = QString(1199, QLatin1Char('a')) + QStringLiteral("\u00e9");
    // 1199 bytes plus a two-byte character make 1201. A cut at 1200 leaves half of that character,
    // which is not valid UTF-8.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /voice/rooms"), bodyReply(500, split)));
    result = list();
    EXPECT_EQ(result.detail, QStringLiteral("GET /voice/rooms HTTP 500"));
    EXPECT_TRUE(result.log.isEmpty());

    // A megabyte of filler is read, cut for the log and judged undecodable.
    ASSERT_TRUE(
        gateway.setRoute(QStringLiteral("GET /voice/rooms"), QJsonObject{{QStringLiteral("bodyBytes"), 1 << 20}}));
    result = list();
    EXPECT_EQ(result.detail, QStringLiteral("Could not decode /voice/rooms"));
    EXPECT_EQ(result.log, QString(1200, QLatin1Char('x')));

    // Beyond the reply size limit the transfer itself fails.
    ASSERT_TRUE(
        gateway.setRoute(QStringLiteral("GET /voice/rooms"), QJsonObject{{QStringLiteral("bodyBytes"), 9 << 20}}));
    // Calls the probe without the list() helper, which would report the expected throw as a
    // failure.
    const Outcome<DiagProbes::VoiceRoomList> huge = outcomeOf(DiagProbes::listVoiceRooms(gateway.baseURL()));
    ASSERT_TRUE(huge.threw<HttpError>());
    EXPECT_EQ(huge.what, QStringLiteral("Reply body larger than 8 MiB"));
}

TEST_F(VoiceRoomProbes, ListOfTheStandInShowsItsRooms)
{
    EXPECT_EQ(list().detail, QStringLiteral("Listed 0 room(s)"));
    HttpReply created = send(voiceRooms::createRoom(gateway.baseURL(), QStringLiteral("diags-AAAA0000")));
    ASSERT_EQ(created.status, 200);
    const DiagProbes::VoiceRoomList listed = list();
    EXPECT_EQ(listed.names, QStringList{QStringLiteral("diags-AAAA0000")});
    EXPECT_EQ(send(voiceRooms::deleteRoom(gateway.baseURL(), QStringLiteral("diags-AAAA0000"))).status, 200);
    EXPECT_TRUE(list().names.isEmpty());
}

// ------------------------------------------------------------- create-verify

TEST_F(VoiceRoomProbes, CreateVerifyHappyPathCreatesListsAndDeletes)
{
    const ProbeResult result = verify();
    const QString room = createdRoom();
    EXPECT_TRUE(matches(QStringLiteral("diags-verify-[0-9A-F]{8}"), room)) << room.toStdString();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.detail, QStringLiteral("Room ") + room + QStringLiteral(" created and listed"));

    const QStringList lines = result.log.split(QLatin1Char('\n'));
    // One line each for the create status, the create reply, the created name and sid, the list,
    // and the delete.
    ASSERT_EQ(lines.size(), 5) << result.log.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("POST /voice/rooms") + kArrow + QStringLiteral("200 room=") + room);
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("{")));
    EXPECT_TRUE(matches(QStringLiteral("created name=") + room + QStringLiteral(" sid=RM_\\w+"), lines[2]))
        << lines[2].toStdString();
    EXPECT_EQ(lines[3], QStringLiteral("GET /voice/rooms") + kArrow + QStringLiteral("200 names=") + room);
    // The delete line logs the route without the room name, then the status and the reply body on
    // the same line. The full path is checked below from the recorded request.
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("DELETE /voice/rooms") + kArrow + QStringLiteral("200 {")));
    EXPECT_FALSE(lines[4].contains(QStringLiteral("/voice/rooms/")));

    const QList<QJsonObject> seen = gateway.requests();
    EXPECT_EQ(routesOf(seen),
              (QStringList{QStringLiteral("POST /voice/rooms"), QStringLiteral("GET /voice/rooms"),
                           QStringLiteral("DELETE /voice/rooms/") + room}));
    // Comparing whole objects means that an additional field in the request would fail the test as
    // well.
    EXPECT_EQ(bodyOf(seen[0]),
              (QJsonObject{{QStringLiteral("room_name"), room}, {QStringLiteral("max_participants"), 2}}));
    EXPECT_EQ(
        seen[0].value(QLatin1StringView("headers")).toObject().value(QLatin1StringView("content-type")).toString(),
        QStringLiteral("application/json"));
    // Has to come after the route check, since it sends a list request of its own.
    EXPECT_TRUE(roomsLeft().isEmpty());

    // Every run makes a new name.
    ASSERT_TRUE(gateway.clearRequests());
    EXPECT_TRUE(verify().ok);
    EXPECT_NE(createdRoom(), room);
}

TEST_F(VoiceRoomProbes, CreateVerifyListFailureStillDeletesTheRoom)
{
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /voice/rooms"), jsonReply(500, R"({"detail":"SFU down"})")));
    const ProbeResult result = verify();
    const QString room = createdRoom();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, QStringLiteral("GET /voice/rooms HTTP 500"));
    const QStringList lines = result.log.split(QLatin1Char('\n'));
    // One line more than in the happy path: the body of the failed list reply is appended after
    // the delete line.
    ASSERT_EQ(lines.size(), 6) << result.log.toStdString();
    // A failed list is logged as the word fail in place of a status; the status itself appears in
    // the detail.
    EXPECT_EQ(lines[3], QStringLiteral("GET /voice/rooms") + kArrow + QStringLiteral("fail names="));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("DELETE /voice/rooms") + kArrow + QStringLiteral("200 ")));
    EXPECT_EQ(lines[5], QStringLiteral(R"({"detail":"SFU down"})"));
    EXPECT_EQ(routesOf(deletes()), QStringList{QStringLiteral("DELETE /voice/rooms/") + room});
    EXPECT_TRUE(roomsLeft().isEmpty());
}

TEST_F(VoiceRoomProbes, CreateVerifyRefusedCreateDeletesNothing)
{
    struct Case {
        QJsonObject reply;
        QString detail;
    };
    // The detail field of the reply is added to the message when it is a string, as in "HTTP 409:
    // exists". A list of errors or an HTML page leaves the bare status. A 201 counts as refused
    // even though its body names a room.
    const QList<Case> cases = {
        {jsonReply(409, R"({"detail":"exists"})"), QStringLiteral("Create room HTTP 409: exists")},
        {jsonReply(422, R"({"detail":[{"msg":"field required"}]})"), QStringLiteral("Create room HTTP 422")},
        {jsonReply(201, R"({"room_name":"x","room_sid":"RM_1"})"), QStringLiteral("Create room HTTP 201")},
        {bodyReply(502, QStringLiteral("<html>bad gateway</html>")), QStringLiteral("Create room HTTP 502")},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(gateway.setRoute(QStringLiteral("POST /voice/rooms"), c.reply));
        // Keeps the request log to the current case, so the single-route check below does not see
        // earlier creates.
        ASSERT_TRUE(gateway.clearRequests());
        const ProbeResult result = verify();
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.detail, c.detail);
        const QString room = createdRoom();
        const int status = c.reply.value(QLatin1StringView("status")).toInt();
        // After a refused create the log is the status line followed by the untouched reply body,
        // with no list or delete line.
        EXPECT_EQ(result.log,
                  QStringLiteral("POST /voice/rooms") + kArrow + QString::number(status) + QStringLiteral(" room=")
                      + room + QLatin1Char('\n') + text(c.reply, "body"));
        EXPECT_EQ(routesOf(gateway.requests()), QStringList{QStringLiteral("POST /voice/rooms")});
    }
}

TEST_F(VoiceRoomProbes, CreateVerifyRoomMissingFromTheList)
{
    // The gateway says it created the room but keeps nothing (and names no sid).
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("POST /voice/rooms"), jsonReply(200, R"({"room_name":"elsewhere"})")));
    const ProbeResult result = verify();
    const QString room = createdRoom();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail,
              QStringLiteral("Created ") + room + QStringLiteral(" but it was missing from GET /voice/rooms"));
    const QStringList lines = result.log.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 6) << result.log.toStdString();
    // This line reports what the reply said, here another name and an empty sid. The search in the
    // list still uses the name the probe sent.
    EXPECT_EQ(lines[2], QStringLiteral("created name=elsewhere sid="));
    EXPECT_EQ(lines[3], QStringLiteral("GET /voice/rooms") + kArrow + QStringLiteral("200 names="));
    // The room was never kept, so the delete gets a 404. That is logged but does not replace the
    // detail about the missing room.
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("DELETE /voice/rooms") + kArrow + QStringLiteral("404 ")));
    EXPECT_EQ(lines[5], QStringLiteral(R"({"rooms":[]})"));
    // The delete names the room the probe made up, never the one the reply named.
    EXPECT_EQ(routesOf(deletes()), QStringList{QStringLiteral("DELETE /voice/rooms/") + room});
}

TEST_F(VoiceRoomProbes, CreateVerifyDeleteThatNeverAnswersIsDroppedAfterItsTimeout)
{
    // The room name is not known in advance, so the route ends in a wildcard.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("DELETE /voice/rooms/*"), hang()));
    QElapsedTimer clock;
    clock.start();
    const ProbeResult result = verify();
    const qint64 elapsed = clock.elapsed();
    // Cleanup does not decide the verdict: the room was created and listed, so the probe passes
    // although the delete got no answer.
    EXPECT_TRUE(result.ok);
    // The five lines of the happy path less the delete line, which is written only when a reply
    // arrives.
    EXPECT_EQ(result.log.split(QLatin1Char('\n')).size(), 4) << result.log.toStdString();
    EXPECT_FALSE(result.log.contains(QStringLiteral("DELETE")));
    // The lower bound shows that the probe really waited for the delete to time out, and the upper
    // one that it did not wait for a second timeout on top. The margin covers the other steps.
    EXPECT_GE(elapsed, 8000);
    EXPECT_LT(elapsed, 11000);
}

// ----------------------------------------------------------- client sequence

TEST_F(VoiceRoomProbes, ClientSequenceHappyPathInClientOrder)
{
    const ProbeResult result = sequence(true);
    const QString room = createdRoom();
    EXPECT_TRUE(matches(QStringLiteral("diags-[0-9A-F]{8}"), room)) << room.toStdString();
    EXPECT_TRUE(result.ok) << result.detail.toStdString();
    EXPECT_EQ(result.detail, QStringLiteral("Client sequence OK for ") + room);

    const QList<QJsonObject> seen = gateway.requests();
    EXPECT_EQ(routesOf(seen),
              (QStringList{QStringLiteral("POST /voice/rooms"), QStringLiteral("GET /voice/rooms"),
                           QStringLiteral("POST /voice/tokens"), QStringLiteral("POST /voice/sessions/start"),
                           QStringLiteral("GET /voice/rooms"), QStringLiteral("DELETE /voice/rooms/") + room}));
    ASSERT_EQ(seen.size(), 6);
    const QJsonObject tokenBody = bodyOf(seen[2]);
    // The identity is random, so it is read back and checked for its form first, then used to
    // compare the whole token request.
    const QString identity = text(tokenBody, "participant_identity");
    EXPECT_TRUE(matches(QStringLiteral("diags-client-[0-9A-F]{6}"), identity)) << identity.toStdString();
    EXPECT_EQ(tokenBody,
              (QJsonObject{{QStringLiteral("room_name"), room},
                           {QStringLiteral("participant_identity"), identity},
                           {QStringLiteral("participant_name"), QStringLiteral("VELK Diags")},
                           {QStringLiteral("ttl_minutes"), 5}}));
    EXPECT_EQ(bodyOf(seen[3]),
              (QJsonObject{{QStringLiteral("room_name"), room},
                           {QStringLiteral("model"), QStringLiteral("gpt-realtime")},
                           {QStringLiteral("voice"), QStringLiteral("alloy")},
                           {QStringLiteral("instructions"), QStringLiteral("You are VELK Diags. Reply briefly.")}}));
    // The positions of the three POST requests among the six recorded; the others are lists and
    // the delete.
    for (int i : {0, 2, 3}) {
        EXPECT_EQ(
            seen[i].value(QLatin1StringView("headers")).toObject().value(QLatin1StringView("content-type")).toString(),
            QStringLiteral("application/json"));
    }

    const QStringList lines = result.log.split(QLatin1Char('\n'));
    // The lines not compared one by one are the create reply and the created name, at positions 1
    // and 2.
    ASSERT_EQ(lines.size(), 10) << result.log.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("POST /voice/rooms") + kArrow + QStringLiteral("200 room=") + room);
    EXPECT_EQ(lines[3], QStringLiteral("list after create: ") + room);
    EXPECT_EQ(lines[4], QStringLiteral("POST /voice/tokens") + kArrow + QStringLiteral("200"));
    // The length must not start with a zero, so an empty token would fail here. The log gives the
    // length in place of the token.
    EXPECT_TRUE(matches(QStringLiteral("token url=\\S+ len=[1-9][0-9]*"), lines[5])) << lines[5].toStdString();
    EXPECT_EQ(lines[6], QStringLiteral("POST /voice/sessions/start") + kArrow + QStringLiteral("200"));
    EXPECT_TRUE(lines[7].startsWith(QStringLiteral("{"))) << lines[7].toStdString();
    EXPECT_EQ(lines[8], QStringLiteral("list after session start: ") + room);
    EXPECT_TRUE(lines[9].startsWith(QStringLiteral("DELETE /voice/rooms") + kArrow + QStringLiteral("200 ")));
    // The quoted key would appear if the raw token reply had been logged.
    EXPECT_FALSE(result.log.contains(QStringLiteral("\"token\"")));
    EXPECT_TRUE(roomsLeft().isEmpty());
}

TEST_F(VoiceRoomProbes, ClientSequenceWithoutListingNeitherListsNorPauses)
{
    const ProbeResult result = sequence(false);
    const QString room = createdRoom();
    EXPECT_TRUE(result.ok) << result.detail.toStdString();
    EXPECT_EQ(routesOf(gateway.requests()),
              (QStringList{QStringLiteral("POST /voice/rooms"), QStringLiteral("POST /voice/tokens"),
                           QStringLiteral("POST /voice/sessions/start"),
                           QStringLiteral("DELETE /voice/rooms/") + room}));
    EXPECT_FALSE(result.log.contains(QStringLiteral("list after")));
    // The ten lines of the full sequence less the two that start with "list after".
    EXPECT_EQ(result.log.split(QLatin1Char('\n')).size(), 8) << result.log.toStdString();
}

TEST_F(VoiceRoomProbes, ClientSequenceTokenWithoutUrlNeverLogsTheToken)
{
    // The token itself is usable, so the missing url alone is what stops the sequence.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("POST /voice/tokens"), jsonReply(200, R"({"token":"abc"})")));
    const ProbeResult result = sequence(true);
    const QString room = createdRoom();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, QStringLiteral("Token OK but LiveKit url missing"));
    const QStringList lines = result.log.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 8) << result.log.toStdString();
    EXPECT_EQ(lines[4], QStringLiteral("POST /voice/tokens") + kArrow + QStringLiteral("200"));
    // The length 3 is that of "abc", the token in the canned reply.
    EXPECT_EQ(lines[5], QStringLiteral("token url=(missing) len=3"));
    EXPECT_TRUE(lines[6].startsWith(QStringLiteral("DELETE /voice/rooms") + kArrow + QStringLiteral("200 ")));
    // On failure the reply body goes at the end of the log, here with the token value replaced by
    // a note of its length. The key stays, so a maintainer can still see which fields the gateway
    // sent.
    EXPECT_EQ(lines[7], QStringLiteral(R"({"token":"<redacted 3 chars>"})"));
    EXPECT_FALSE(result.log.contains(QStringLiteral("abc")));
    EXPECT_FALSE(result.detail.contains(QStringLiteral("abc")));
    EXPECT_EQ(routesOf(deletes()), QStringList{QStringLiteral("DELETE /voice/rooms/") + room});
    // The sequence stops before the session start, but the room was already created and so is
    // still deleted.
    EXPECT_TRUE(gateway.requests(QStringLiteral("POST"), QStringLiteral("/voice/sessions/start")).isEmpty());
}

TEST_F(VoiceRoomProbes, ClientSequenceLogsATokenUrlWithoutItsQuery)
{
    ASSERT_TRUE(
        gateway.setRoute(QStringLiteral("POST /voice/tokens"),
                         jsonReply(200, R"({"token":"abc","url":"ws://127.0.0.1:7880/rtc?access_token=abc"})")));
    const ProbeResult result = sequence(false);
    EXPECT_TRUE(result.ok) << result.detail.toStdString();
    // The query is replaced by an ellipsis while the question mark stays, so the log shows that
    // there was one.
    EXPECT_TRUE(result.log.contains(QStringLiteral("token url=ws://127.0.0.1:7880/rtc?\u2026 len=3")))
        << result.log.toStdString();
    // The token appears twice in the reply, as its own field and inside the url query, and neither
    // may reach the log.
    EXPECT_FALSE(result.log.contains(QStringLiteral("abc")));
}

TEST_F(VoiceRoomProbes, ClientSequenceUnusableTokenReplies)
{
    struct Case {
        QJsonObject reply;
        QString detail;
    };
    // A token is accepted only as a non-empty string in a JSON object that comes with status 200.
    // An empty string, a number, an array or plain text therefore gives "Token HTTP 200", a
    // failure despite the good status. The 403 and 201 replies carry a value that must stay out of
    // the log.
    const QList<Case> cases = {
        {jsonReply(200, R"({"token":"","url":"ws://127.0.0.1:1"})"), QStringLiteral("Token HTTP 200")},
        {jsonReply(200, R"({"token":42,"url":"ws://127.0.0.1:1"})"), QStringLiteral("Token HTTP 200")},
        {jsonReply(200, R"(["tok-in-an-array"])"), QStringLiteral("Token HTTP 200")},
        {bodyReply(200, QStringLiteral("token=plain-secret")), QStringLiteral("Token HTTP 200")},
        {jsonReply(403, R"({"detail":"no","access_token":"secret-value"})"), QStringLiteral("Token HTTP 403")},
        {jsonReply(201, R"({"token":"secret-value","url":"ws://127.0.0.1:1"})"), QStringLiteral("Token HTTP 201")},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(gateway.setRoute(QStringLiteral("POST /voice/tokens"), c.reply));
        ASSERT_TRUE(gateway.clearRequests());
        const ProbeResult result = sequence(false);
        const QString room = createdRoom();
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.detail, c.detail) << text(c.reply, "body").toStdString();
        EXPECT_FALSE(result.log.contains(QStringLiteral("secret-value"))) << result.log.toStdString();
        EXPECT_FALSE(result.log.contains(QStringLiteral("token url=")));
        const QStringList lines = result.log.split(QLatin1Char('\n'));
        ASSERT_GE(lines.size(), 2);
        // The delete line comes second to last because the failed token reply follows it as a
        // single line.
        EXPECT_TRUE(lines[lines.size() - 2].startsWith(QStringLiteral("DELETE /voice/rooms") + kArrow));
        EXPECT_EQ(routesOf(deletes()), QStringList{QStringLiteral("DELETE /voice/rooms/") + room});
    }
}

TEST_F(VoiceRoomProbes, ClientSequenceSessionStartRefused)
{
    ASSERT_TRUE(
        gateway.setRoute(QStringLiteral("POST /voice/sessions/start"), jsonReply(503, R"({"detail":"agent busy"})")));
    const ProbeResult result = sequence(true);
    const QString room = createdRoom();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, QStringLiteral("sessions/start HTTP 503"));
    const QStringList lines = result.log.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 3);
    // Counted from the end, since the last three lines are the refused step, the cleanup and the
    // reply body, whatever was logged before them.
    EXPECT_EQ(lines[lines.size() - 3], QStringLiteral("POST /voice/sessions/start") + kArrow + QStringLiteral("503"));
    EXPECT_TRUE(
        lines[lines.size() - 2].startsWith(QStringLiteral("DELETE /voice/rooms") + kArrow + QStringLiteral("200 ")));
    EXPECT_EQ(lines.last(), QStringLiteral(R"({"detail":"agent busy"})"));
    EXPECT_EQ(routesOf(deletes()), QStringList{QStringLiteral("DELETE /voice/rooms/") + room});
    EXPECT_TRUE(roomsLeft().isEmpty());
}

TEST_F(VoiceRoomProbes, ClientSequenceRoomNotListedAfterCreate)
{
    // A list that fails yields no names, so the sequence reports it as a missing room and not as
    // an HTTP error. The body of the failed list, last in the log, shows the real cause.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /voice/rooms"), jsonReply(500, R"({"detail":"list failed"})")));
    const ProbeResult result = sequence(true);
    const QString room = createdRoom();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, QStringLiteral("Room missing from list after create (Plen would fail join)"));
    const QStringList lines = result.log.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 6) << result.log.toStdString();
    EXPECT_EQ(lines[3], QStringLiteral("list after create: "));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("DELETE /voice/rooms") + kArrow + QStringLiteral("200 ")));
    EXPECT_EQ(lines[5], QStringLiteral(R"({"detail":"list failed"})"));
    // Neither a token nor a session is requested once the room is not found, but the cleanup still
    // runs.
    EXPECT_EQ(routesOf(gateway.requests()),
              (QStringList{QStringLiteral("POST /voice/rooms"), QStringLiteral("GET /voice/rooms"),
                           QStringLiteral("DELETE /voice/rooms/") + room}));
}

TEST_F(VoiceRoomProbes, ClientSequenceRoomVanishedAfterSessionStart)
{
    // The first list shows the room (the stand-in's own answer), the second is empty.
    QJsonObject empty = jsonReply(200, R"({"rooms":[]})");
    empty.insert(QStringLiteral("after"), 1);
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /voice/rooms"), empty));
    const ProbeResult result = sequence(true);
    const QString room = createdRoom();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, QStringLiteral("Room vanished after sessions/start"));
    const QStringList lines = result.log.split(QLatin1Char('\n'));
    // As many lines as in the happy path: this failure adds no reply body after the delete line.
    ASSERT_EQ(lines.size(), 10) << result.log.toStdString();
    EXPECT_EQ(lines[3], QStringLiteral("list after create: ") + room);
    EXPECT_EQ(lines[8], QStringLiteral("list after session start: "));
    EXPECT_TRUE(lines[9].startsWith(QStringLiteral("DELETE /voice/rooms") + kArrow + QStringLiteral("200 ")));
    EXPECT_EQ(routesOf(deletes()), QStringList{QStringLiteral("DELETE /voice/rooms/") + room});
}

TEST_F(VoiceRoomProbes, ClientSequenceCreateRefusedSendsNothingElse)
{
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("POST /voice/rooms"), jsonReply(409, R"({"detail":"exists"})")));
    const ProbeResult result = sequence(true);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, QStringLiteral("Create room HTTP 409: exists"));
    // The create status line and the reply body.
    EXPECT_EQ(result.log.split(QLatin1Char('\n')).size(), 2);
    EXPECT_EQ(routesOf(gateway.requests()), QStringList{QStringLiteral("POST /voice/rooms")});
}

TEST_F(VoiceRoomProbes, ClientSequenceSessionStartThatNeverAnswersThrowsAndLeavesTheRoom)
{
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("POST /voice/sessions/start"), hang()));
    QElapsedTimer clock;
    clock.start();
    // Calls runProbe directly because sequence() expects a result and this run ends in a throw.
    const ProbeOutcome out = runProbe(DiagProbes::plenClientRoomSequence(gateway.baseURL(), false));
    const qint64 elapsed = clock.elapsed();
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.httpError, HttpError::Kind::TimedOut);
    EXPECT_GE(elapsed, 8000);
    EXPECT_LT(elapsed, 11000);
    EXPECT_TRUE(deletes().isEmpty());
    EXPECT_EQ(roomsLeft(), QStringList{createdRoom()});
}

TEST_F(VoiceRoomProbes, CancelledProbeStopsBeforeItsNextRequest)
{
    CancelSource source;
    // The timer fires from the event loop that runs while runProbe waits, so the cancel arrives in
    // the middle of the probe.
    QTimer::singleShot(50ms, [&] { source.cancel(); });
    const ProbeOutcome out = runProbe(DiagProbes::createRoomAndVerifyListed(gateway.baseURL(), source.token()));
    EXPECT_TRUE(out.cancelled);
    // Whether the cancel came during the create or the pause: nothing follows it.
    EXPECT_TRUE(gateway.requests(QStringLiteral("GET"), QStringLiteral("/voice/rooms")).isEmpty());
    // A cancel skips the cleanup too, even if the create had already gone through.
    EXPECT_TRUE(deletes().isEmpty());
}

TEST(VoiceRoomProbesTransfer, NothingListeningThrowsPromptly)
{
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort());
    QElapsedTimer clock;
    clock.start();
    // Both probes run while the list is being built, one after the other, before the loop body
    // checks their outcomes.
    for (ProbeOutcome out : {runProbe(DiagProbes::createRoomAndVerifyListed(base)),
                             runProbe(DiagProbes::plenClientRoomSequence(base, true))}) {
        EXPECT_FALSE(out.result);
        // A refused connection is reported as a transport error, distinct from the timeout of a
        // server that accepts and stays silent.
        EXPECT_EQ(out.httpError, HttpError::Kind::Transport);
    }
    EXPECT_TRUE(outcomeOf(DiagProbes::listVoiceRooms(base)).threw<HttpError>());
    // One clock spans the three calls. Together they must end well before a single eight-second
    // timeout would, so none of them can have waited for one.
    EXPECT_LT(clock.elapsed(), 3000);
}

} // namespace
