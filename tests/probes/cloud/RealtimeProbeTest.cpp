// The Realtime round trip against a scripted WebSocket server on loopback.
#include "probes/cloud/RealtimeProbe.h"
#include "probes/cloud/OpenAIProbes.h"

#include "support/LoopbackEndpoints.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackProxy.h"
#include "support/ProbeTestSupport.h"
#include "support/ScriptedWebSocketServer.h"
#include "support/SilentServer.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;

namespace {

using S = ScriptedWebSocketServer;
// The first test searches the handshake headers for this exact text, so it must stay a string that
// cannot turn up in a header by chance.
const QString kKey = QStringLiteral("sk-proj-realtime-test-key-42");

// Wraps a type name in a minimal event, so event("response.done") sends
// {"type":"response.done","event_id":"e1"}. The name is pasted in without escaping, so it must not
// hold quotes or backslashes.
S::Frame event(const char *type)
{
    return S::text(QByteArray(R"({"type":")") + type + R"(","event_id":"e1"})");
}

// Every test gets its own server. A test first scripts what the server sends on connection and in
// answer to a given event type, then calls roundTrip(), then inspects what the server recorded.
class RealtimeProbe : public ::testing::Test {
protected:
    // Runs the probe to its end against the scripted server. A probe that throws leaves no result,
    // which fails the expectation with the error text, and the test goes on with an empty
    // ProbeResult instead of reading an empty optional.
    ProbeResult roundTrip()
    {
        ProbeOutcome out = runProbe(DiagProbes::realtimeTextRoundTrip(kKey, loopbackEndpoints(server.port())));
        EXPECT_TRUE(out.result) << out.what.toStdString();
        return out.result.value_or(ProbeResult{});
    }
    // The close frame arrives just after the probe returns.
    std::optional<int> closeCodeSeen()
    {
        // Waits up to 3 seconds for the disconnect count to catch up with the connection count.
        // Reading the close code without this wait would race with the close frame.
        spinUntil([&] { return server.disconnects() == server.connections(); }, std::chrono::seconds(3));
        return server.closeCode();
    }

    S server;
};

} // namespace

TEST_F(RealtimeProbe, AHealthySessionRepliesAndIsClosedGoingAway)
{
    // Nothing is scripted for conversation.item.create, so the probe must send response.create
    // straight after it without waiting for an answer.
    server.onConnect({event("session.created")});
    server.onType(QStringLiteral("session.update"), {event("session.updated")});
    server.onType(QStringLiteral("response.create"), {event("response.done")});

    const ProbeResult result = roundTrip();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.detail, QStringLiteral("Realtime GA session replied"));
    // Arrows give the direction as the probe sees it, ← for received and → for sent. Lines are
    // joined by newlines with none at the end, and event_id does not show.
    EXPECT_EQ(result.log,
              QStringLiteral("← session.created\n→ session.update\n← session.updated\n"
                             "→ conversation.item.create\n→ response.create\n← response.done"));
    // 1001 is the WebSocket close code for "going away".
    EXPECT_EQ(closeCodeSeen(), 1001);

    // The connection request: the Realtime path with its model, the key only as a Bearer token.
    EXPECT_EQ(server.requestTarget(), QStringLiteral("/v1/realtime?model=gpt-realtime"));
    QStringList names;
    for (const auto &[name, value] : server.handshakeHeaders()) {
        names << QString::fromLatin1(name).toLower();
        // Header names compare without regard to case, as HTTP requires. Any other header must not
        // contain the key, not even as part of a longer value.
        if (name.compare("Authorization", Qt::CaseInsensitive) == 0)
            EXPECT_EQ(value, "Bearer " + kKey.toUtf8());
        else
            EXPECT_FALSE(value.contains(kKey.toUtf8())) << name.toStdString();
    }
    // The loop above only judges headers that are present, so a handshake without any
    // Authorization header would pass it. This line rules that out.
    EXPECT_TRUE(names.contains(QStringLiteral("authorization")));
    // This is an allowlist: any header beyond these six fails the test. The names were lowercased
    // when collected, so the comparison does not depend on how the client spells them.
    for (const QString &name : names) {
        EXPECT_TRUE(
            (QStringList{"authorization", "host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"}
                 .contains(name)))
            << name.toStdString();
    }

    // The three client events, exactly.
    const QStringList sent = server.received();
    // Has to be an ASSERT, because the lines below index sent[0] to sent[2].
    ASSERT_EQ(sent.size(), 3);
    auto object = [](const QString &text) { return QJsonDocument::fromJson(text.toUtf8()).object(); };
    // These comparisons tie the wire to the builders, and the literals below tie it to fixed text.
    // Without the literals, a mistake in a builder would appear on both sides and pass. Keys stand
    // in alphabetical order because QJsonObject keeps them sorted.
    EXPECT_EQ(object(sent[0]), RealtimeConversation::sessionUpdate());
    EXPECT_EQ(object(sent[1]), RealtimeConversation::userMessage());
    EXPECT_EQ(object(sent[2]), RealtimeConversation::responseRequest());
    EXPECT_EQ(sent[0],
              QStringLiteral(R"({"session":{"instructions":"Reply with exactly VELK_OK and nothing else.",)"
                             R"("model":"gpt-realtime","output_modalities":["text"],"type":"realtime"},)"
                             R"("type":"session.update"})"));
    EXPECT_EQ(sent[1],
              QStringLiteral(R"({"item":{"content":[{"text":"Say VELK_OK","type":"input_text"}],)"
                             R"("role":"user","type":"message"},"type":"conversation.item.create"})"));
    EXPECT_EQ(sent[2], QStringLiteral(R"({"response":{"output_modalities":["text"]},"type":"response.create"})"));
}

TEST_F(RealtimeProbe, EventsInBinaryFramesCountLikeText)
{
    server.onConnect({S::binary(R"({"type":"session.created"})")});
    server.onType(QStringLiteral("session.update"), {S::binary(R"({"type":"session.updated"})")});
    // The bytes 0xff and 0xfe cannot occur in UTF-8. That frame must leave no log line and must
    // not end the session, so the frame after it still completes the reply.
    server.onType(QStringLiteral("response.create"),
                  {S::binary("\xff\xfe not utf-8"), S::binary(R"({"type":"response.output_text.done"})")});

    const ProbeResult result = roundTrip();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.log,
              QStringLiteral("← session.created\n→ session.update\n← session.updated\n"
                             "→ conversation.item.create\n→ response.create\n← response.output_text.done"));
}

TEST_F(RealtimeProbe, AnErrorEventEndsTheProbeWithItsMessage)
{
    server.onConnect({event("session.created")});
    // The detail is taken from error.message, not from error.type. The log stops at the error, so
    // neither the user message nor the response request follows.
    server.onType(QStringLiteral("session.update"),
                  {S::text(R"({"type":"error","error":{"type":"invalid_request_error","message":"Invalid model"}})")});

    EXPECT_EQ(roundTrip(),
              (ProbeResult{false, QStringLiteral("Invalid model"),
                           QStringLiteral("← session.created\n→ session.update\n← error")}));
    EXPECT_EQ(closeCodeSeen(), 1001);
}

TEST_F(RealtimeProbe, AnErrorEventWithoutAMessageShowsItsFirst200Characters)
{
    // The text before the padding is 44 characters long, so the expected detail is those 44 plus
    // 156 of the 300 letters. All of it is ASCII, which makes 200 bytes and 200 characters the
    // same cut.
    const QByteArray raw = R"({"type":"error","error":{"code":"x"},"pad":")" + QByteArray(300, 'p') + "\"}";
    server.onConnect({S::text(raw)});
    const ProbeResult result = roundTrip();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, QString::fromUtf8(raw.left(200)));
    EXPECT_EQ(result.log, QStringLiteral("← error"));
}

TEST_F(RealtimeProbe, AFinishedResponseBeforeAnySessionEventPassesAtOnce)
{
    // The order matters: the finished response comes first and ends the probe. Had the
    // session.created behind it been handled, it would show in the log and cause a session.update,
    // but the server receives nothing.
    server.onConnect({event("response.text.done"), event("session.created")});
    EXPECT_EQ(roundTrip(),
              (ProbeResult{true, QStringLiteral("Realtime GA session replied"),
                           QStringLiteral("← response.text.done")}));
    EXPECT_TRUE(server.received().isEmpty());
    EXPECT_EQ(closeCodeSeen(), 1001);
}

TEST_F(RealtimeProbe, MessagesWithoutATextTypeAreIgnoredUnlistedTypesAreLogged)
{
    // The first three are dropped without a log line: one is not JSON, one is an array, and one
    // has a number as its type. The rate-limit event has a text type, so it is logged, yet it
    // causes no message to be sent.
    server.onConnect({S::text("not json"), S::text("[1,2]"), S::text(R"({"type":5})"), event("rate_limits.updated"),
                      event("session.created")});
    server.onType(QStringLiteral("session.update"), {event("session.updated")});
    // A second session event after the request sends nothing more.
    server.onType(QStringLiteral("response.create"), {event("session.updated"), event("response.done")});

    const ProbeResult result = roundTrip();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.log,
              QStringLiteral("← rate_limits.updated\n← session.created\n→ session.update\n← session.updated\n"
                             "→ conversation.item.create\n→ response.create\n← session.updated\n← response.done"));
    // One session.update, one conversation.item.create and one response.create. A repeated
    // session.updated that started the conversation again would raise the count to five.
    EXPECT_EQ(server.received().size(), 3);
}

TEST_F(RealtimeProbe, SilenceEndsWithTheReceiveTimeoutWithinTheDeadline)
{
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(roundTrip(),
              (ProbeResult{false, QStringLiteral("Timed out after 5s waiting for a WebSocket message"), QString()}));
    // The lower bound shows that the probe really waited for its 5 seconds, with 100 ms of slack
    // for timers. The upper bound leaves room for connecting and closing.
    EXPECT_GE(clock.elapsed(), 4900);
    EXPECT_LT(clock.elapsed(), 8000);
    EXPECT_EQ(closeCodeSeen(), 1001);
}

TEST_F(RealtimeProbe, AnActivityEventFollowedBySilenceStillPasses)
{
    server.onConnect({event("session.created")});
    server.onType(QStringLiteral("session.update"), {event("session.updated")});
    // The reply consists of a delta alone with no finishing event, and that is enough for the
    // session to count as answered.
    server.onType(QStringLiteral("response.create"), {event("response.output_text.delta")});
    const ProbeResult result = roundTrip();
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.log.endsWith(QStringLiteral("→ response.create\n← response.output_text.delta")));
}

TEST_F(RealtimeProbe, AnOversizedMessageEndsTheProbeWithAClearDetail)
{
    server.onConnect({event("session.created")});
    // Five MiB in one frame against a limit of 1 MiB. The detail must name the size, and the
    // message leaves no log line, although its content would not parse as JSON either.
    server.onType(QStringLiteral("session.update"), {S::binary(QByteArray(5 * 1024 * 1024, '{'))});
    EXPECT_EQ(roundTrip(),
              (ProbeResult{false, QStringLiteral("WebSocket message larger than 1 MiB"),
                           QStringLiteral("← session.created\n→ session.update")}));
}

TEST(RealtimeProbePeers, GarbageFramesEndTheProbeWithAClearDetail)
{
    // A first byte of 0xff sets reserved bits and an undefined opcode, so the client must reject
    // the frame. 1002 is the WebSocket code for a protocol error.
    RawWebSocketPeer peer(QByteArray(32, '\xff'));
    ProbeOutcome out = runProbe(DiagProbes::realtimeTextRoundTrip(kKey, loopbackEndpoints(peer.port())));
    ASSERT_TRUE(out.result) << out.what.toStdString();
    EXPECT_FALSE(out.result->ok);
    EXPECT_TRUE(out.result->detail.startsWith(QStringLiteral("WebSocket protocol error (1002)")))
        << out.result->detail.toStdString();
}

TEST(RealtimeProbePeers, ARefusedUpgradeIsAResultNotAThrow)
{
    LoopbackHttpServer http;
    // The probe reports the HTTP status and not the message in the reply body. The log stays empty
    // because no event was exchanged.
    http.respond(QStringLiteral("/v1/realtime"), 401, R"({"error":{"message":"Incorrect API key"}})");
    ProbeOutcome out = runProbe(DiagProbes::realtimeTextRoundTrip(kKey, loopbackEndpoints(http.port())));
    ASSERT_TRUE(out.result) << out.what.toStdString();
    EXPECT_EQ(*out.result, (ProbeResult{false, QStringLiteral("WebSocket handshake refused (HTTP 401)"), QString()}));
}

TEST_F(RealtimeProbe, BehindAnAuthenticatingProxyTheSessionRunsOnTheProxyUrlsLogin)
{
    // The password holds ':', '@', '/' and '%', which have their own meaning in a URL. The
    // right-login case passes only if they survive the way through the proxy URL.
    const LoopbackProxy::Credentials login{QStringLiteral("corp.user"), QStringLiteral("pr0xy-S3cret:@/%")};
    struct Case {
        const char *name;
        std::optional<LoopbackProxy::Credentials> login;
        bool ok;
        QString detail;
    };
    const QString refused = QStringLiteral(
        "The proxy refused the tunnel: HTTP 407 Proxy Authentication Required \u2014 "
        "Proxy Authentication Required");
    const QList<Case> cases = {
        {"right login", login, true, QStringLiteral("Realtime GA session replied")},
        {"no login", std::nullopt, false, refused},
        {"wrong password", LoopbackProxy::Credentials{login.user, QStringLiteral("guess")}, false, refused},
    };
    // Scripted once, outside the loop, because only the first case gets through the proxy to this
    // server.
    server.onConnect({event("session.created")});
    server.onType(QStringLiteral("session.update"), {event("session.updated")});
    server.onType(QStringLiteral("response.create"), {event("response.done")});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackProxy proxy(login);
        // Declared after the proxy and therefore destroyed before it, so the proxy setting does
        // not outlive the proxy it points to.
        SystemProxyScope systemProxy(proxy.url(c.login));
        MessageCapture messages;
        Endpoints endpoints = loopbackEndpoints(server.port());
        // A host name instead of a loopback address lets the test see, in the CONNECT target
        // below, that the name is handed to the proxy as it stands.
        endpoints.openAIApi = QUrl(QStringLiteral("http://api.velk.test:%1").arg(server.port()));

        ProbeOutcome out = runProbe(DiagProbes::realtimeTextRoundTrip(kKey, endpoints));
        ASSERT_TRUE(out.result) << out.what.toStdString();
        EXPECT_EQ(out.result->ok, c.ok) << out.result->log.toStdString();
        EXPECT_EQ(out.result->detail, c.detail);
        // Exactly one request also means that the client does not try again after a 407. The
        // ASSERT guards the calls to first() below.
        ASSERT_EQ(proxy.requests().size(), 1);
        EXPECT_EQ(proxy.requests().first().method, "CONNECT");
        EXPECT_EQ(proxy.requests().first().target, "api.velk.test:" + QByteArray::number(server.port()));
        EXPECT_EQ(proxy.requests().first().admitted, c.ok);
        // The proxy password must not appear in the detail, the log or the messages captured
        // during the run, whether the login succeeded or failed.
        for (const QString &text : QStringList{out.result->detail, out.result->log} + messages.messages())
            EXPECT_FALSE(text.contains(login.password)) << text.toStdString();
    }
}

// ------------------------------------------------------- the judging alone

TEST(RealtimeConversation, TheEndIsJudgedByWhatWasSeen)
{
    // No server takes part from here on: messages are handed straight to the conversation, which
    // decides the result from them.
    auto message = [](const char *json) { return WebSocketMessage{false, QString::fromUtf8(json), {}}; };

    RealtimeConversation quiet;
    EXPECT_EQ(quiet.result().detail, QStringLiteral("No session.created/updated from Realtime"));

    RealtimeConversation opened;
    const auto step = opened.onMessage(message(R"({"type":"session.created"})"));
    ASSERT_EQ(step.send.size(), 1);
    // onMessage() only returns what should be sent. The → line enters the log when the caller
    // reports the sending through sent(), so leaving this call out would lose it.
    opened.sent(step.send.first());
    opened.onMessage(message(R"({"type":"conversation.item.created"})"));
    EXPECT_EQ(opened.result(),
              (ProbeResult{false, QStringLiteral("Session opened but no response before timeout"),
                           QStringLiteral("← session.created\n→ session.update\n← conversation.item.created")}));

    // A finished reply outweighs a later receive failure, so losing the connection after the
    // answer still passes.
    RealtimeConversation failedAfterReply;
    failedAfterReply.onMessage(message(R"({"type":"response.content_part.done"})"));
    failedAfterReply.receiveFailed(QStringLiteral("WebSocket connection lost"));
    EXPECT_TRUE(failedAfterReply.result().ok);

    // With nothing received, the failure text takes the place of the "No session.created/updated"
    // detail that the quiet conversation gives.
    RealtimeConversation failed;
    failed.receiveFailed(QStringLiteral("WebSocket connection lost"));
    EXPECT_EQ(failed.result().detail, QStringLiteral("WebSocket connection lost"));

    RealtimeConversation untyped;
    // A sent object without a type is logged as "?", whereas the received "{}" below leaves no
    // line at all.
    untyped.sent(QJsonObject());
    const RealtimeConversation::Step none = untyped.onMessage(message("{}"));
    EXPECT_TRUE(none.send.isEmpty());
    EXPECT_EQ(untyped.result().log, QStringLiteral("→ ?"));
}

TEST(RealtimeProbePeers, APeerThatAcceptsAndNeverAnswersIsBoundedByTheReceiveTimeout)
{
    // Here the TCP connection opens but the upgrade gets no answer, while the silence test above
    // had a finished handshake. The wording of the result is the same for both.
    SilentServer silent;
    QElapsedTimer clock;
    clock.start();
    ProbeOutcome out = runProbe(DiagProbes::realtimeTextRoundTrip(kKey, loopbackEndpoints(silent.port())));
    ASSERT_TRUE(out.result) << out.what.toStdString();
    EXPECT_EQ(*out.result,
              (ProbeResult{false, QStringLiteral("Timed out after 5s waiting for a WebSocket message"), QString()}));
    // Separate 5-second waits for the handshake and the first message would add up to 10 seconds
    // and fail here.
    EXPECT_LT(clock.elapsed(), 7000);
    EXPECT_TRUE(spinUntil([&] { return silent.disconnects() == 1; }));
}
