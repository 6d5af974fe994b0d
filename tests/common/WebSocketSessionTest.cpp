// The WebSocket session against real servers on loopback.
#include "common/WebSocketSession.h"

#include "common/Cancellation.h"
#include "support/EventLoopChecker.h"
#include "support/LoopbackHttpServer.h"
#include "support/ScriptedWebSocketServer.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"
#include "support/TlsFixture.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTimer>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

using Frame = ScriptedWebSocketServer::Frame;

// The error a receive ended with; none when a message came.
struct Received {
    // At most one of message and kind is set. If both are empty and cancelled is false, the
    // receive threw some other type, and only what tells about it.
    std::optional<WebSocketMessage> message;
    std::optional<WebSocketError::Kind> kind;
    bool cancelled = false;
    QString what;
};

// Flattens the outcome of one receive into plain fields, so that a test can check a failure with
// EXPECT_EQ instead of its own try block.
Received receiveOne(WebSocketSession &session, std::chrono::milliseconds timeout = 3s, CancelToken token = {})
{
    Outcome<WebSocketMessage> out = outcomeOf(session.receive(timeout, std::move(token)));
    Received r;
    r.message = out.value;
    r.what = out.what;
    if (out.error) {
        // A stored exception shows its type only when thrown again. The last handler swallows
        // foreign types, which leaves kind empty, so a test that expects a certain kind still
        // fails.
        try {
            std::rethrow_exception(out.error);
        } catch (const WebSocketError &e) {
            r.kind = e.kind();
        } catch (const CancelledError &) {
            r.cancelled = true;
        } catch (...) {
        }
    }
    return r;
}

} // namespace

TEST(WebSocketSession, TextAndBinaryMessagesShareOneQueueInArrivalOrder)
{
    ScriptedWebSocketServer server;
    // The binary frame sits between two texts on purpose: with one queue per type, the second
    // receive could return "third" ahead of it.
    server.onConnect({ScriptedWebSocketServer::text("first"),
                      ScriptedWebSocketServer::binary(QByteArray("\x00\x01", 2)),
                      ScriptedWebSocketServer::text("third")});
    WebSocketSession session;
    WebSocketOptions options;
    options.headers.append({QByteArray("Authorization"), QByteArray("Bearer abc")});
    session.open(QUrl(server.url(QStringLiteral("/v1/realtime?model=x"))), options);

    const Received a = receiveOne(session);
    const Received b = receiveOne(session);
    const Received c = receiveOne(session);
    // The checks below dereference all three optionals, so a missing message has to stop the test
    // here.
    ASSERT_TRUE(a.message && b.message && c.message) << a.what.toStdString() << b.what.toStdString();
    EXPECT_FALSE(a.message->binary);
    EXPECT_EQ(a.message->text, QStringLiteral("first"));
    EXPECT_TRUE(b.message->binary);
    // The length is spelled out because the data starts with a zero byte; taken as a C string it
    // would have length 0.
    EXPECT_EQ(b.message->data, QByteArray("\x00\x01", 2));
    EXPECT_EQ(c.message->text, QStringLiteral("third"));

    EXPECT_EQ(server.requestTarget(), QStringLiteral("/v1/realtime?model=x"));
    bool sawAuthorization = false;
    // HTTP header names ignore case, so the lookup does too, while the value has to match exactly.
    for (const auto &[name, value] : server.handshakeHeaders()) {
        if (name.compare("Authorization", Qt::CaseInsensitive) == 0)
            sawAuthorization = value == "Bearer abc";
    }
    EXPECT_TRUE(sawAuthorization);
}

TEST(WebSocketSession, AReceiveThatTimesOutLeavesTheSessionOpen)
{
    ScriptedWebSocketServer server;
    WebSocketSession session;
    session.open(QUrl(server.url()));
    // With the handshake finished first, the 150 ms below cover the receive alone.
    await(session.connected());

    EventLoopChecker loop;
    QElapsedTimer clock;
    clock.start();
    const Received r = receiveOne(session, 150ms);
    EXPECT_TRUE(loop.keptTurning());
    // An optional equals a plain value only when it holds that value, so this also fails if a
    // message arrived and kind is empty.
    EXPECT_EQ(r.kind, WebSocketError::Kind::TimedOut);
    // The lower bound catches a receive that gives up early. The upper one leaves a busy machine
    // almost two seconds of slack.
    EXPECT_GE(clock.elapsed(), 150);
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_TRUE(session.isOpen());

    // A message that really reaches the server proves more than the isOpen flag: the timeout has
    // not harmed the connection underneath.
    session.sendText(QStringLiteral("still here"));
    EXPECT_TRUE(spinUntil([&] { return server.received().size() == 1; }));
    EXPECT_EQ(server.received().value(0), QStringLiteral("still here"));
}

TEST(WebSocketSession, ARefusedConnectionEndsTheNextReceive)
{
    WebSocketSession session;
    // The open call is not where the failure is expected; it has to surface in the receive that
    // follows.
    session.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(closedLoopbackPort())));
    const Received r = receiveOne(session);
    EXPECT_EQ(r.kind, WebSocketError::Kind::Connect);
    EXPECT_EQ(r.what, QStringLiteral("Connection refused"));
}

TEST(WebSocketSession, AnUpgradeAnsweredWithAnHttpErrorNamesItsStatus)
{
    LoopbackHttpServer http;
    // A WebSocket upgrade succeeds only with status 101, so a plain 401 answer has to end the
    // handshake, and its number has to reach the error text.
    http.respond(QStringLiteral("/ws"), 401, "{\"error\":\"bad key\"}");
    WebSocketSession session;
    session.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(http.port())));
    const Received r = receiveOne(session);
    EXPECT_EQ(r.kind, WebSocketError::Kind::Connect);
    EXPECT_EQ(r.what, QStringLiteral("WebSocket handshake refused (HTTP 401)"));
}

TEST(WebSocketSession, APeerThatNeverAnswersTheHandshakeMissesTheConnectDeadline)
{
    SilentServer silent;
    WebSocketSession session;
    WebSocketOptions options;
    options.connectTimeout = 200ms;
    // The process's first socket loads the TLS backend on this thread, once
    // (a few hundred milliseconds on a busy machine): start-up, not waiting.
    { const QSslSocket warmUp; }
    // Watched from before the open: the deadline starts there, and a process
    // held up right after it would otherwise meet a deadline already due.
    EventLoopChecker loop;
    QElapsedTimer clock;
    clock.start();
    session.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(silent.port())), options);
    Outcome<void> out = outcomeOf(session.connected());
    EXPECT_TRUE(loop.keptTurning());
    EXPECT_TRUE(out.threw<WebSocketError>());
    // The limit is printed in seconds: 200 ms becomes 0.2s.
    EXPECT_EQ(out.what, QStringLiteral("WebSocket handshake timed out after 0.2s"));
    EXPECT_LT(clock.elapsed(), 2000);
    // The server has to see the socket go away too; a deadline that only reported the error would
    // leave the connection hanging.
    EXPECT_TRUE(spinUntil([&] { return silent.disconnects() == 1; }));
}

TEST(WebSocketSession, AMessageOverTheCapEndsTheSessionWithAClearError)
{
    ScriptedWebSocketServer server;
    // The cap is 1 MiB, or 1048576 bytes. The first message has 1048560 bytes and stays 16 below
    // it; the second has 5242880 and goes over.
    server.onConnect({ScriptedWebSocketServer::binary(QByteArray(1024 * 1024 - 16, 'a')),
                      ScriptedWebSocketServer::binary(QByteArray(5 * 1024 * 1024, 'b'))});
    WebSocketSession session;
    session.open(QUrl(server.url()));

    const Received small = receiveOne(session);
    ASSERT_TRUE(small.message) << small.what.toStdString();
    EXPECT_EQ(small.message->data.size(), 1024 * 1024 - 16);

    // The oversized message costs only itself and the session: the one before it was still
    // delivered whole.
    const Received big = receiveOne(session);
    EXPECT_EQ(big.kind, WebSocketError::Kind::TooLarge);
    EXPECT_EQ(big.what, QStringLiteral("WebSocket message larger than 1 MiB"));
    EXPECT_TRUE(session.hasEnded());
}

TEST(WebSocketSession, GarbageFramesEndTheSessionWithAClearError)
{
    // Read as a frame header, 0xff sets all three reserved bits and the undefined opcode 15. RFC
    // 6455 gives such protocol errors the close code 1002.
    RawWebSocketPeer peer(QByteArray(64, '\xff'));
    WebSocketSession session;
    session.open(QUrl(peer.url()));
    const Received r = receiveOne(session);
    ASSERT_TRUE(r.kind.has_value()) << r.what.toStdString();
    EXPECT_EQ(r.kind, WebSocketError::Kind::Broken);
    EXPECT_TRUE(r.what.startsWith(QStringLiteral("WebSocket protocol error (1002)"))) << r.what.toStdString();
}

TEST(WebSocketSession, CancellingAReceiveDropsTheConnection)
{
    ScriptedWebSocketServer server;
    WebSocketSession session;
    session.open(QUrl(server.url()));
    await(session.connected());

    CancelSource cancel;
    // The timer can fire only while the receive keeps the event loop turning, so the cancel lands
    // about 50 ms into a wait of 5 s.
    QTimer::singleShot(50ms, [&] { cancel.cancel(); });
    const Received r = receiveOne(session, 5s, cancel.token());
    EXPECT_TRUE(r.cancelled);
    // Here a cancel differs from a timeout: a timed-out receive leaves the session open, a
    // cancelled one ends it.
    EXPECT_FALSE(session.isOpen());
    EXPECT_TRUE(spinUntil([&] { return server.disconnects() == 1; }));
}

TEST(WebSocketSession, CloseSendsItsCodeToThePeerAndEndsOnItsAnswer)
{
    ScriptedWebSocketServer server;
    WebSocketSession session;
    session.open(QUrl(server.url()));
    await(session.connected());

    // The peer's answering close frame ends the wait long before the linger.
    QElapsedTimer clock;
    clock.start();
    await(session.close(kCloseGoingAway, {}, 20s));
    // Had the answer been ignored, the close would have lasted the full 20 s linger, twice this
    // bound.
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_TRUE(session.hasEnded());
    EXPECT_TRUE(spinUntil([&] { return server.disconnects() == 1; }));
    EXPECT_EQ(server.closeCode(), 1001);
}

TEST(WebSocketSession, APeerCloseKeepsItsCodeAndReasonAfterTheQueuedMessages)
{
    ScriptedWebSocketServer server;
    server.onConnect({ScriptedWebSocketServer::text("last words")});
    WebSocketSession session;
    session.open(QUrl(server.url()));
    await(session.connected());
    // The client can be connected before the server has counted it, and closeClients needs a
    // client to close. The pause after it gives the scripted text time to arrive.
    ASSERT_TRUE(spinUntil([&] { return server.connections() == 1; }));
    spinFor(50ms);
    server.closeClients(4000, QStringLiteral("bye"));
    // The session has ended before the first receive, so the queued text has to outlive its
    // connection.
    ASSERT_TRUE(spinUntil([&] { return session.hasEnded(); }));

    const Received queued = receiveOne(session);
    ASSERT_TRUE(queued.message);
    EXPECT_EQ(queued.message->text, QStringLiteral("last words"));
    // The close is reported only once the queue is empty. Code 4000 lies in the range 4000 to
    // 4999, which the protocol leaves to applications.
    const Received end = receiveOne(session);
    EXPECT_EQ(end.kind, WebSocketError::Kind::Closed);
    EXPECT_EQ(end.what, QStringLiteral("WebSocket closed (code 4000: bye)"));
    EXPECT_EQ(session.closeCode(), 4000);
    EXPECT_EQ(session.closeReason(), QStringLiteral("bye"));
}

TEST(WebSocketSession, SendingBeforeTheHandshakeOrAfterTheEndIsRefused)
{
    ScriptedWebSocketServer server;
    WebSocketSession session;
    session.open(QUrl(server.url()));
    // Nothing has waited for the handshake yet, so the text must be refused with an exception, not
    // dropped silently.
    EXPECT_THROW(session.sendText(QStringLiteral("early")), WebSocketError);
    await(session.connected());
    session.abort();
    EXPECT_THROW(session.sendText(QStringLiteral("late")), WebSocketError);
}

TEST(WebSocketSession, ATextOfMoreThan64KiBGoesOutAsOneMessage)
{
    ScriptedWebSocketServer server;
    WebSocketSession session;
    session.open(QUrl(server.url()));
    await(session.connected());

    // The three sizes cover the three length encodings of a frame: 125 is the largest that fits
    // the 7-bit field, and 70000 exceeds 65535 and so needs the 64-bit one.
    const QString small(125, QLatin1Char('s'));
    const QString medium(70, QChar(0x00e9)); // 140 bytes in UTF-8: a 16-bit length
    const QString large(70000, QLatin1Char('L'));
    session.sendText(small);
    session.sendText(medium);
    session.sendText(large);
    // Exactly three arrivals show that the large text was not split into several messages.
    ASSERT_TRUE(spinUntil([&] { return server.received().size() == 3; }));
    EXPECT_EQ(server.received().value(0), small);
    EXPECT_EQ(server.received().value(1), medium);
    EXPECT_EQ(server.received().value(2), large);
}

TEST(WebSocketSession, ClosingAPeerThatNeverAnswersEndsAfterTheLinger)
{
    // The braces matter: with parentheses around QByteArray() this line would declare a function
    // instead of a peer.
    RawWebSocketPeer peer{QByteArray()};
    WebSocketSession session;
    session.open(QUrl(peer.url()));
    await(session.connected());

    EventLoopChecker loop;
    QElapsedTimer clock;
    clock.start();
    await(session.close(4001, QStringLiteral("done here"), 200ms));
    EXPECT_TRUE(loop.keptTurning());
    // Qt's coarse timers may fire up to 5 percent early, which is 10 ms of the 200 ms linger,
    // hence 190.
    EXPECT_GE(clock.elapsed(), 190);
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_TRUE(session.hasEnded());
    // No close frame came from the peer, so the session keeps the code and reason it sent itself,
    // and a later receive reports the same pair.
    EXPECT_EQ(session.closeCode(), 4001);
    EXPECT_EQ(session.closeReason(), QStringLiteral("done here"));
    Outcome<WebSocketMessage> after = outcomeOf(session.receive(1s));
    EXPECT_EQ(after.what, QStringLiteral("WebSocket closed (code 4001: done here)"));
}

TEST(WebSocketSession, AnUntrustedCertificateFailsTheHandshakeAndNamesItsIssuer)
{
    TlsFixture tls;
    // Without a ready fixture there is no usable server certificate, and the handshake could fail
    // for the wrong reason.
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    LoopbackHttpServer server(tls.serverConfiguration());
    server.respond(QStringLiteral("/"), 404, "");
    WebSocketSession session;
    session.open(QUrl(QStringLiteral("wss://127.0.0.1:%1/").arg(server.port())));

    Outcome<void> out = outcomeOf(session.connected());
    EXPECT_TRUE(out.threw<WebSocketError>()) << out.what.toStdString();
    EXPECT_FALSE(out.what.isEmpty());
    EXPECT_EQ(session.rejectedCertificateIssuer(), QStringLiteral("VELK Test Authority"));
    // The handshake has to fail before the upgrade request goes out, so neither path nor headers
    // reach a server whose certificate was rejected.
    EXPECT_TRUE(server.requests().isEmpty());
}
