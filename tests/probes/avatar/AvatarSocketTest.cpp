// The avatar WebSocket attempts and the signalling and speak probes against
// loopback peers: upgrade replies with a plain HTTP status, a host that
// accepts TCP and stays silent, scripted speak servers, a TLS server with a
// certificate nobody trusts, a proxy that refuses the tunnel, and one that
// demands credentials.
#include "probes/avatar/HeyGenSignaling.h"

#include "support/EventLoopChecker.h"
#include "support/LoopbackEndpoints.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackProxy.h"
#include "support/ScriptedWebSocketServer.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"
#include "support/TlsFixture.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;

namespace {

// Answers every request head with one canned reply and records the heads:
// an upgrade refused with a status, or a proxy refusing CONNECT.
class CannedReplyServer {
public:
    // A request head may arrive in several pieces, so they are gathered until the blank line shows
    // up, and only then does the reply go out. The buffer belongs to the server and not to a
    // socket, so clients have to come one after another; two at once would mix their heads.
    explicit CannedReplyServer(QByteArray reply) : m_reply(std::move(reply))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_buffer += socket->readAll();
                    if (!m_buffer.contains("\r\n\r\n"))
                        return;
                    // The head is kept without its closing blank line, which is why the tests look
                    // for header lines by the line break before them.
                    m_heads << m_buffer.left(m_buffer.indexOf("\r\n\r\n"));
                    m_buffer.clear();
                    socket->write(m_reply);
                });
            }
        });
    }
    // The socket stays open after the reply, so the Content-Length computed here is the client's
    // only sign of where the body ends.
    static QByteArray status(int code, const QByteArray &reason, const QByteArray &body = {})
    {
        return "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason
            + "\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    quint16 port() const { return m_server.serverPort(); }
    QString wsUrl() const { return QStringLiteral("ws://127.0.0.1:%1/").arg(port()); }
    QList<QByteArray> heads() const { return m_heads; }

private:
    QTcpServer m_server;
    QByteArray m_reply;
    QByteArray m_buffer;
    QList<QByteArray> m_heads;
};

// The sessions send this as the Origin header, and the upgrade test looks for it in the recorded
// head.
const QString kOrigin = QStringLiteral("https://app.example.test");

// With the default route the session follows the system's proxy settings, which the test with the
// system proxy's credentials relies on. A route with a proxy of its own serves the tests that need
// one without touching global state.
DiagHeyGenSignalingSession::Result signaling(const QString &url, double timeout = 5, AvatarSocketRoute route = {})
{
    return await(DiagHeyGenSignalingSession::probe(url, timeout, kOrigin, std::move(route)));
}

DiagLiveAvatarSpeakSession::Result speak(const QString &url, double timeout = 5)
{
    return await(DiagLiveAvatarSpeakSession::probe(url, timeout, kOrigin));
}

// Runs the whole probe, with its TCP step before the WebSocket attempt, where signaling() runs the
// attempt alone. The scheme picks between a plain (ws) and a TLS (wss) connection to the same
// loopback port.
ProbeResult signalingProbe(const QString &scheme, quint16 port)
{
    Endpoints endpoints = loopbackEndpoints(port);
    endpoints.avatarSignaling = QUrl(scheme + QStringLiteral("://127.0.0.1:") + QString::number(port));
    return await(DiagProbes::heyGenSignalingProbe(endpoints));
}

QString speakFrame(const char *state)
{
    return QStringLiteral(R"({"type":"session.state_updated","state":"%1"})").arg(QLatin1String(state));
}

// Closes the server's clients 200 ms after one has connected (however long
// the connect itself took).
void closeSoonAfterConnect(ScriptedWebSocketServer &server, int code, const QString &reason)
{
    // The server is the context of both the connection and the timer, so neither fires once it has
    // been destroyed. Counting from the client's arrival lets the handshake finish before the
    // close.
    QObject::connect(&server, &ScriptedWebSocketServer::clientConnected, &server, [&server, code, reason] {
        QTimer::singleShot(200, &server, [&server, code, reason] { server.closeClients(code, reason); });
    });
}

} // namespace

TEST(AvatarSockets, CorpBlockTestIsAPlainSubstringSearch)
{
    // The search ignores case and word borders: "x14031" counts as blocked because it contains
    // 403. "1000 " is what an ordinary close with no reason looks like once code and reason are
    // joined, and it must not match.
    const QList<std::pair<QString, bool>> cases = {
        {QStringLiteral("HTTP 403"), true},
        {QStringLiteral("x14031"), true},
        {QStringLiteral("ACCESS DENIED by policy"), true},
        {QStringLiteral("Blue Coat ProxySG"), true},
        {QStringLiteral("issuer: Example Cloud Services CA"), true},
        {QStringLiteral("Denied By the administrator"), true},
        {QStringLiteral("1000 "), false},
        {QStringLiteral("HTTP 404"), false},
        {QString(), false},
    };
    for (const auto &[text, blocked] : cases)
        EXPECT_EQ(DiagHeyGenSignalingSession::looksLikeCorpBlock(text), blocked) << text.toStdString();
}

TEST(AvatarSockets, UpgradeStatusesKeepTheirRealCode)
{
    struct Case {
        int status;
        bool reachable, corp;
        QString signalingDetail;
        QString speakDetail;
    };
    const QString badReply = QStringLiteral("URLError -1011 There was a bad response from the server.");
    // For signaling, a 400, 401 or 404 proves that the host answered, which is all it asks. The
    // speak session needs a working socket, so the same statuses are a bad response there. A 403
    // counts as a corporate block for both, and a 502 is neither reachable nor blocked.
    const QList<Case> cases = {
        {400, true, false, QStringLiteral("HTTP 400 (host reachable; no session)"), badReply},
        {401, true, false, QStringLiteral("HTTP 401 (host reachable; no session)"), badReply},
        {404, true, false, QStringLiteral("HTTP 404 (host reachable; no session)"), badReply},
        {403, false, true, QStringLiteral("HTTP 403 from signaling host"), QStringLiteral("HTTP 403 from speak WS")},
        {502, false, false, badReply, badReply},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        CannedReplyServer server(CannedReplyServer::status(c.status, "Nope", "<p>no</p>"));
        const auto s = signaling(server.wsUrl());
        EXPECT_EQ(s.reachable, c.reachable);
        EXPECT_EQ(s.corpBlocked, c.corp);
        EXPECT_FALSE(s.tlsFailed);
        EXPECT_EQ(s.detail, c.signalingDetail);
        // The log tells the attempt in order: the address, the socket error, the real HTTP status
        // and, as its last line, the verdict that is also the detail.
        EXPECT_TRUE(s.log.startsWith(QStringLiteral("wss connect ") + server.wsUrl() + QStringLiteral("\ntask error ")
                                     + badReply + QStringLiteral("\nHTTP %1\n").arg(c.status)))
            << s.log.toStdString();
        EXPECT_TRUE(s.log.endsWith(QLatin1Char('\n') + c.signalingDetail));

        const auto p = speak(server.wsUrl());
        EXPECT_FALSE(p.connected);
        EXPECT_EQ(p.corpBlocked, c.corp);
        EXPECT_EQ(p.detail, c.speakDetail);

        // One head for signaling and one for speak: a refused upgrade is not tried again.
        ASSERT_EQ(server.heads().size(), 2);
        const QByteArray head = server.heads().first();
        EXPECT_TRUE(head.startsWith("GET / HTTP/1.1\r\n"));
        EXPECT_TRUE(head.contains("\r\nOrigin: https://app.example.test"));
        EXPECT_TRUE(head.contains("\r\nSec-WebSocket-Version: 13"));
    }
}

TEST(AvatarSockets, SignalingProbeJudgesTheUpgradeAfterTheTcpStep)
{
    CannedReplyServer notFound(CannedReplyServer::status(404, "Not Found"));
    const ProbeResult reachable = signalingProbe(QStringLiteral("ws"), notFound.port());
    EXPECT_TRUE(reachable.ok);
    // The probe replaces the session's "HTTP 404" by a general sentence, so the status itself is
    // found only in the log.
    EXPECT_EQ(reachable.detail, QStringLiteral("Signaling host reachable (session auth not required for this check)"));
    EXPECT_TRUE(reachable.log.startsWith(
        QStringLiteral("tcp 127.0.0.1:%1 \u2192 ok connected\nwss connect ws://127.0.0.1:%1/\n").arg(notFound.port())))
        << reachable.log.toStdString();

    CannedReplyServer forbidden(CannedReplyServer::status(403, "Forbidden"));
    const ProbeResult blocked = signalingProbe(QStringLiteral("ws"), forbidden.port());
    EXPECT_FALSE(blocked.ok);
    // The advice names the host without its port, since an allowlist entry is made for a host.
    EXPECT_EQ(blocked.detail,
              QStringLiteral("Person lipsync blocked by corp proxy: allowlist wss://127.0.0.1 (Blue Coat / "
                             "Access Denied). Plen may still use Duvo speak relay."));

    ScriptedWebSocketServer open;
    const ProbeResult opened = signalingProbe(QStringLiteral("ws"), open.port());
    EXPECT_TRUE(opened.ok);
    EXPECT_TRUE(opened.log.endsWith(QStringLiteral("\nwss open protocol=none\nWSS handshake opened")))
        << opened.log.toStdString();
    // The probe returns without waiting for its close frame to arrive, so the server may see it a
    // little later. The code is checked after the wait, so a frame that never came fails there.
    spinUntil([&] { return open.closeCode().has_value(); });
    EXPECT_EQ(open.closeCode(), 1001);
}

TEST(AvatarSockets, SignalingProbeNamesAnUnreachableHost)
{
    const quint16 port = closedLoopbackPort();
    QElapsedTimer clock;
    clock.start();
    // The port is closed, so the probe ends at its TCP step. The log holds that one line and no
    // "wss connect", although the scheme asks for TLS.
    const ProbeResult result = signalingProbe(QStringLiteral("wss"), port);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail,
              QStringLiteral("Cannot reach 127.0.0.1:%1 (errno 111). DNS/firewall may block Person lipsync; "
                             "IT can allowlist wss://127.0.0.1.")
                  .arg(port));
    EXPECT_EQ(result.log, QStringLiteral("tcp 127.0.0.1:%1 \u2192 fail errno 111").arg(port));
    EXPECT_LT(clock.elapsed(), 3000);
}

// The silent host accepts TCP, so the first step passes and the TLS handshake then waits for an
// answer that never comes. Only the six-second limit of the probe ends this.
TEST(AvatarSockets, SignalingProbeOnASilentHostTimesOutAfterSixSeconds)
{
    SilentServer silent;
    EventLoopChecker loop;
    QElapsedTimer clock;
    clock.start();
    const ProbeResult result = signalingProbe(QStringLiteral("wss"), silent.port());
    // The wait must leave the event loop running; a blocking wait would give the same result and
    // still fail here.
    EXPECT_TRUE(loop.keptTurning());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, QStringLiteral("Signaling probe failed: timed out after 6s"));
    EXPECT_GE(clock.elapsed(), 5900);
    EXPECT_LT(clock.elapsed(), 9000);
    // Every socket that the host accepted has to be closed again, the one of the timed-out attempt
    // included. The host learns of it through the event loop, hence the spin.
    spinUntil([&] { return silent.disconnects() == silent.accepted(); });
    EXPECT_EQ(silent.disconnects(), silent.accepted());
}

TEST(AvatarSockets, AnUntrustedCertificateIsATlsFailureWithItsIssuerLogged)
{
    TlsFixture tls;
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    LoopbackHttpServer server(tls.serverConfiguration());
    // A 404 would count as reachable, so the failure below can only come from the certificate.
    server.respond(QStringLiteral("/"), 404, "");

    const ProbeResult result = signalingProbe(QStringLiteral("wss"), server.port());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail,
              QStringLiteral("TLS to 127.0.0.1 failed \u2014 corp MITM may lack a trusted root CA. Install your "
                             "corp root for verified TLS, or allowlist 127.0.0.1."));
    EXPECT_TRUE(result.log.contains(QStringLiteral("task error URLError -1202 ")));
    EXPECT_TRUE(result.log.contains(QStringLiteral("issuer: VELK Test Authority"))) << result.log.toStdString();
    // The handshake was given up before the upgrade request was sent, so nothing went to a peer
    // that could not prove who it is.
    EXPECT_TRUE(server.requests().isEmpty());

    // The speak probe meets the same certificate and words the failure in its own way.
    const auto speakResult = await(
        DiagProbes::liveAvatarSpeakSessionProbe(QStringLiteral("wss://127.0.0.1:%1/v1/ws").arg(server.port()), 5,
                                                loopbackEndpoints(server.port())));
    EXPECT_EQ(speakResult.detail, QStringLiteral("TLS failed on session speak WS \u2014 corp MITM or missing root CA"));

    // Once the certificate is trusted, the same host is reachable over TLS.
    TrustedInTest trusted(tls.certificate());
    const ProbeResult verified = signalingProbe(QStringLiteral("wss"), server.port());
    EXPECT_TRUE(verified.ok) << verified.log.toStdString();
    EXPECT_TRUE(verified.log.contains(QStringLiteral("HTTP 404 (host reachable; no session)")));
}

TEST(AvatarSockets, AProxyRefusingTheTunnelWithABlockPageIsACorporateBlock)
{
    // The excerpt in the detail is the page's text without its tags, with the heading and the
    // paragraph joined by one space.
    const QByteArray page = "<html><head><title>Notification</title></head><body><h1>Blue Coat</h1>"
                            "<p>Your request was not allowed by policy.</p></body></html>";
    CannedReplyServer proxy(CannedReplyServer::status(403, "Forbidden", page));
    // Nothing listens at the target. An attempt that went around the proxy would end in a refused
    // connection and not in the proxy's 403.
    const quint16 target = closedLoopbackPort();
    AvatarSocketRoute route;
    route.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port());

    const auto result = signaling(QStringLiteral("wss://127.0.0.1:%1/").arg(target), 5, route);
    EXPECT_TRUE(result.corpBlocked);
    EXPECT_FALSE(result.reachable);
    EXPECT_TRUE(result.detail.contains(QStringLiteral("The proxy refused the tunnel: HTTP 403 Forbidden")));
    EXPECT_TRUE(result.detail.contains(QStringLiteral("Blue Coat Your request was not allowed by policy.")))
        << result.detail.toStdString();
    // The proxy saw one CONNECT with the target's host and port, and no second try after the
    // refusal.
    ASSERT_EQ(proxy.heads().size(), 1);
    EXPECT_TRUE(proxy.heads().first().startsWith("CONNECT 127.0.0.1:" + QByteArray::number(target) + " HTTP/1.1\r\n"));
    // 38 is the length of the expected beginning, with its closing space.
    EXPECT_EQ(DiagProbes::judgeSignaling(QStringLiteral("h"), result).detail.left(38),
              QStringLiteral("Person lipsync blocked by corp proxy: "));
}

TEST(AvatarSockets, SpeakSessionWaitsForTheConnectedState)
{
    ScriptedWebSocketServer server;
    // Only the last frame may end the session. The first has another state, the second spells the
    // type with capitals, the third is no JSON, the fourth has a number as its state and the fifth
    // is binary. The type must match exactly, while the case of the state does not matter:
    // CONNECTED ends this session and "connected" ends the one in the system proxy test.
    server.onConnect({ScriptedWebSocketServer::text(speakFrame("CONNECTING").toUtf8()),
                      ScriptedWebSocketServer::text(R"({"type":"Session.State_Updated","state":"connected"})"),
                      ScriptedWebSocketServer::text("not json"),
                      ScriptedWebSocketServer::text(R"({"type":"session.state_updated","state":7})"),
                      ScriptedWebSocketServer::binary("hello"),
                      ScriptedWebSocketServer::text(speakFrame("CONNECTED").toUtf8())});
    const auto result = await(
        DiagProbes::liveAvatarSpeakSessionProbe(server.url(QStringLiteral("/v1/ws?session_token=SECRET-9")), 5,
                                                loopbackEndpoints(server.port())));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.detail, QStringLiteral("Speak WS connected (session.state_updated connected)"));
    const QStringList lines = result.log.split(QLatin1Char('\n'));
    // Nine lines are the address, the opening, one for each of the six frames and the verdict. The
    // binary frame is the fifth, so it stands at index 2 + 4 = 6.
    ASSERT_EQ(lines.size(), 9) << result.log.toStdString();
    // The query carries the session token, so the log shows an ellipsis in its place. The server
    // still has to receive it in full, as the last check of this test confirms.
    EXPECT_EQ(lines[0], QStringLiteral("wss session connect ws://127.0.0.1:%1/v1/ws?\u2026").arg(server.port()));
    EXPECT_EQ(lines[1], QStringLiteral("wss open protocol=none"));
    EXPECT_EQ(lines[6], QStringLiteral("\u2190 data hello"));
    EXPECT_EQ(lines[8], QStringLiteral("session.state_updated connected"));
    EXPECT_FALSE(result.log.contains(QStringLiteral("SECRET-9")));
    EXPECT_EQ(server.requestTarget(), QStringLiteral("/v1/ws?session_token=SECRET-9"));
}

TEST(AvatarSockets, MessageExcerptsCountUserVisibleCharactersNotCodeUnits)
{
    // One character each: a decomposed "é" (two code points) and a woman
    // technologist with a skin tone (four code points, seven UTF-16 units).
    const QString accented = QStringLiteral("e\u0301");
    const QString technologist = QStringLiteral("\U0001F469\U0001F3FD\u200D\U0001F4BB");
    const QString words = QStringLiteral("Access Denied ");
    ScriptedWebSocketServer server;
    // The binary frame has 200 characters in 400 UTF-16 units, and its log line keeps 120 whole
    // characters. The text frame contains the block words, so it also ends the session.
    server.onConnect({ScriptedWebSocketServer::binary(accented.repeated(200).toUtf8()),
                      ScriptedWebSocketServer::text((words + technologist.repeated(300)).toUtf8())});

    const auto result = speak(server.url());
    // A text message is quoted by its first 240 characters. The words take 14 of them, which
    // leaves 226 technologists; counting UTF-16 units instead would keep far fewer and could cut
    // one in half.
    const QString blockExcerpt = words + technologist.repeated(240 - words.size());
    EXPECT_TRUE(result.corpBlocked);
    EXPECT_EQ(result.detail, blockExcerpt);
    const QStringList lines = result.log.split(QLatin1Char('\n'));
    // The address, the opening, one line for each of the two frames and the verdict.
    ASSERT_EQ(lines.size(), 5) << result.log.toStdString();
    EXPECT_EQ(lines[2], QStringLiteral("\u2190 data ") + accented.repeated(120));
    EXPECT_EQ(lines[3], QStringLiteral("\u2190 ") + blockExcerpt);

    // A proxy's block page is quoted by its first 300 characters.
    CannedReplyServer proxy(CannedReplyServer::status(403, "Forbidden", (words + accented.repeated(400)).toUtf8()));
    AvatarSocketRoute route;
    route.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port());
    const auto refused = signaling(QStringLiteral("wss://127.0.0.1:%1/").arg(closedLoopbackPort()), 5, route);
    EXPECT_TRUE(refused.corpBlocked);
    EXPECT_TRUE(refused.detail.endsWith(QStringLiteral(" Forbidden \u2014 ") + words.trimmed() + QLatin1Char(' ')
                                        + accented.repeated(300 - words.size())))
        << refused.detail.toStdString();
}

TEST(AvatarSockets, SpeakSessionEndsOnCloseBlockWordsOrItsTimer)
{
    {
        ScriptedWebSocketServer server;
        server.onConnect({ScriptedWebSocketServer::text(speakFrame("CONNECTING").toUtf8())});
        // The reason of the close carries the block words. The session joins code and reason to
        // "1008 Access Denied", and the probe turns that into advice to allowlist the host.
        closeSoonAfterConnect(server, 1008, QStringLiteral("Access Denied"));
        const auto result = await(
            DiagProbes::liveAvatarSpeakSessionProbe(server.url(), 5, loopbackEndpoints(server.port())));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.detail,
                  QStringLiteral("Person lipsync blocked on session speak WS \u2014 allowlist wss://127.0.0.1"));
        EXPECT_TRUE(result.log.endsWith(QStringLiteral("\nwss closed code=1008 Access Denied\n1008 Access Denied")))
            << result.log.toStdString();
    }
    {
        ScriptedWebSocketServer server;
        // An ordinary close with no reason is no block, but the session never reached its
        // connected state, so it is still a failure.
        closeSoonAfterConnect(server, 1000, QString());
        const auto result = speak(server.url());
        EXPECT_FALSE(result.connected);
        EXPECT_EQ(result.detail, QStringLiteral("WSS closed before session connected"));
    }
    {
        ScriptedWebSocketServer server;
        // The raw text of a message is searched too: the 403 in this frame is enough, and the
        // frame itself becomes the detail.
        server.onConnect({ScriptedWebSocketServer::text(R"({"type":"error","code":403})")});
        const auto result = speak(server.url());
        EXPECT_TRUE(result.corpBlocked);
        EXPECT_EQ(result.detail, QStringLiteral(R"({"type":"error","code":403})"));
    }
    {
        ScriptedWebSocketServer server;
        // A state other than connected keeps the session waiting, so the 1.5 s given below have to
        // run out.
        server.onConnect({ScriptedWebSocketServer::text(speakFrame("CONNECTING").toUtf8())});
        QElapsedTimer clock;
        clock.start();
        const auto result = await(
            DiagProbes::liveAvatarSpeakSessionProbe(server.url(), 1.5, loopbackEndpoints(server.port())));
        EXPECT_EQ(result.detail,
                  QStringLiteral("Speak WS probe failed: timed out waiting for session.state_updated connected"));
        EXPECT_GE(clock.elapsed(), 1400);
    }
}

TEST(AvatarSockets, ABadSpeakAddressFailsAtOnce)
{
    // An empty address, one that does not parse and one with a scheme that is not a WebSocket's.
    // With a limit of 12 s, an answer within 500 ms shows that nothing was waited for.
    for (const QString &url : {QString(), QStringLiteral("::not a url"), QStringLiteral("http://127.0.0.1:1/")}) {
        QElapsedTimer clock;
        clock.start();
        const auto result = await(DiagProbes::liveAvatarSpeakSessionProbe(url, 12, loopbackEndpoints(1)));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.detail, QStringLiteral("Speak WS probe failed: bad URL"));
        EXPECT_EQ(result.log, QStringLiteral("bad URL"));
        EXPECT_LT(clock.elapsed(), 500);
    }
}

TEST(AvatarSockets, AFloodingSpeakServerIsBounded)
{
    // One frame announcing 2 MiB: refused as soon as its header arrives.
    QByteArray header("\x82\x7f", 2);
    // The hexadecimal length is 2,097,152 bytes, but only 4096 follow. The rest never comes, so a
    // client that waited for the whole frame would run into its 5 s limit, past the 2 s allowed
    // below.
    header += QByteArray::fromHex("0000000000200000");
    RawWebSocketPeer huge(header + QByteArray(4096, 'x'));
    QElapsedTimer clock;
    clock.start();
    const auto tooLarge = speak(huge.url(), 5);
    EXPECT_FALSE(tooLarge.connected);
    EXPECT_TRUE(tooLarge.detail.startsWith(QStringLiteral("URLError -1103 "))) << tooLarge.detail.toStdString();
    EXPECT_LT(clock.elapsed(), 2000);

    // A length field at its largest cannot wrap the check around.
    RawWebSocketPeer absurd(QByteArray("\x81\x7f", 2) + QByteArray(8, '\xff') + "xyz");
    const auto wrapped = speak(absurd.url(), 5);
    EXPECT_TRUE(wrapped.detail.startsWith(QStringLiteral("URLError -1103 "))) << wrapped.detail.toStdString();

    // Many small messages: the log keeps a bounded number of lines.
    ScriptedWebSocketServer chatty;
    QList<ScriptedWebSocketServer::Frame> frames;
    for (int i = 0; i < 1000; ++i)
        frames << ScriptedWebSocketServer::text(speakFrame("CONNECTING").toUtf8());
    chatty.onConnect(frames);
    // None of the 1000 frames says connected, so the one-second timer ends the session. The
    // verdict must still be the last line, even though the log has a limit.
    const auto flooded = speak(chatty.url(), 1);
    EXPECT_FALSE(flooded.connected);
    EXPECT_LE(flooded.log.count(QLatin1Char('\n')), 202);
    EXPECT_TRUE(flooded.log.endsWith(QStringLiteral("timed out waiting for session.state_updated connected")));
}

TEST(AvatarSockets, OpenThenCloseSettlesOnceAsOpened)
{
    ScriptedWebSocketServer server;
    // The close follows the opening at once, and its reason would count as a block on a speak
    // session. The signaling attempt is already decided by the opening, so the close must neither
    // change the result nor log a second verdict.
    QObject::connect(&server, &ScriptedWebSocketServer::clientConnected, &server,
                     [&] { server.closeClients(1008, QStringLiteral("Access Denied")); });
    const auto result = signaling(server.url());
    EXPECT_TRUE(result.reachable);
    EXPECT_EQ(result.detail, QStringLiteral("WSS handshake opened"));
    EXPECT_EQ(result.log.count(QStringLiteral("WSS handshake opened")), 1);
}

TEST(AvatarSockets, AGrantedTunnelCarriesThePlainAndTheVerifiedHandshake)
{
    LoopbackProxy tunnel;
    AvatarSocketRoute route;
    route.proxy = tunnel.proxy();

    // The first of three attempts through the same tunnel: a plain WebSocket, then TLS with an
    // unknown certificate, then TLS with a trusted one.
    CannedReplyServer notFound(CannedReplyServer::status(404, "Not Found"));
    const auto plain = signaling(notFound.wsUrl(), 5, route);
    EXPECT_TRUE(plain.reachable) << plain.log.toStdString();
    EXPECT_EQ(plain.detail, QStringLiteral("HTTP 404 (host reachable; no session)"));

    TlsFixture tls;
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    LoopbackHttpServer server(tls.serverConfiguration());
    server.respond(QStringLiteral("/"), 404, "");
    const QString secureUrl = QStringLiteral("wss://127.0.0.1:%1/").arg(server.port());
    // The proxy's consent to the tunnel does not replace the certificate check, which is made with
    // the peer at its far end.
    const auto untrusted = signaling(secureUrl, 5, route);
    EXPECT_TRUE(untrusted.tlsFailed) << untrusted.log.toStdString();

    // Trust is added only now, since the attempt above needs the certificate to be unknown.
    TrustedInTest trusted(tls.certificate());
    const auto verified = signaling(secureUrl, 5, route);
    EXPECT_TRUE(verified.reachable) << verified.log.toStdString();
    // All three attempts opened a tunnel, but the TLS server saw a single request, because the
    // untrusted attempt ended during the handshake.
    EXPECT_EQ(tunnel.tunnelTargets().size(), 3);
    EXPECT_EQ(server.requests().size(), 1);
}

// ------------------------------------------- behind an authenticating proxy

namespace {

// The password contains characters that have a meaning in a URL (: @ / %), so it survives the way
// through a proxy URL only if it is encoded and decoded correctly.
const LoopbackProxy::Credentials kProxyLogin{QStringLiteral("corp.user"), QStringLiteral("pr0xy-S3cret:@/%")};

void expectNoProxyPassword(const QStringList &texts)
{
    for (const QString &text : texts)
        EXPECT_FALSE(text.contains(kProxyLogin.password)) << text.toStdString();
}

} // namespace

TEST(AvatarSocketsBehindAProxy, TheSystemProxysCredentialsOpenTheTunnelForSignalingAndSpeak)
{
    LoopbackProxy proxy(kProxyLogin);
    // The proxy has to exist first, because its URL goes into the system setting, and the setting
    // has to stay in place for both sessions below.
    SystemProxyScope systemProxy(proxy.url(kProxyLogin));
    // Starts before the first attempt, so that messages logged while connecting are searched for
    // the password as well.
    MessageCapture messages;

    ScriptedWebSocketServer server;
    server.onConnect({ScriptedWebSocketServer::text(speakFrame("connected").toUtf8())});
    // Names under .test are reserved and have no public address. The tunnel target below shows
    // that the name goes to the proxy as it stands.
    const QString url = QStringLiteral("ws://signaling.velk.test:%1/").arg(server.port());

    const auto opened = signaling(url);
    EXPECT_TRUE(opened.reachable) << opened.log.toStdString();
    EXPECT_EQ(opened.detail, QStringLiteral("WSS handshake opened"));

    const auto session = speak(url);
    EXPECT_TRUE(session.connected) << session.log.toStdString();
    EXPECT_EQ(session.detail, QStringLiteral("session.state_updated connected"));

    const QByteArray target = "signaling.velk.test:" + QByteArray::number(server.port());
    EXPECT_EQ(proxy.tunnelTargets(), (QList<QByteArray>{target, target}));
    // No refusal means that the login went out with the first CONNECT and not only after a 407.
    EXPECT_EQ(proxy.refusals(), 0);
    // The header is rebuilt from the plain login, so a password that was still percent-encoded
    // would give another Base64 text.
    const QByteArray basic = "Basic "
        + (kProxyLogin.user + QLatin1Char(':') + kProxyLogin.password).toUtf8().toBase64();
    for (const LoopbackProxy::Request &request : proxy.requests())
        EXPECT_EQ(request.proxyAuthorization, basic);
    expectNoProxyPassword({opened.detail, opened.log, session.detail, session.log});
    expectNoProxyPassword(messages.messages());
}

TEST(AvatarSocketsBehindAProxy, TheSignalingProbeTellsAnAcceptedLoginFromAMissingOrWrongOne)
{
    struct Case {
        const char *name;
        std::optional<LoopbackProxy::Credentials> login;
        bool ok;
        QString detail;
    };
    // The phrase appears twice because the status line's reason comes first and, after the dash,
    // the text of the proxy's reply.
    const QString refused = QStringLiteral(
        "Signaling probe failed: URLError -1004 The proxy refused the tunnel: HTTP 407 "
        "Proxy Authentication Required \u2014 Proxy Authentication Required");
    // A missing login and a wrong one must read the same, since the proxy answers both with a 407.
    const QList<Case> cases = {
        {"right login", kProxyLogin, true,
         QStringLiteral("Signaling host reachable (session auth not required for this check)")},
        {"no login", std::nullopt, false, refused},
        {"wrong password", LoopbackProxy::Credentials{kProxyLogin.user, QStringLiteral("guess")}, false, refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackProxy proxy(kProxyLogin);
        ScriptedWebSocketServer server;
        Endpoints endpoints = loopbackEndpoints(server.port());
        endpoints.avatarSignaling = QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.port()));
        AvatarSocketRoute route;
        route.proxy = proxy.proxy(c.login);
        MessageCapture messages;

        const ProbeResult result = await(DiagProbes::heyGenSignalingProbe(endpoints, {}, route));
        EXPECT_EQ(result.ok, c.ok) << result.log.toStdString();
        EXPECT_EQ(result.detail, c.detail);
        // A refused login is tried once and not repeated, and the WebSocket server behind the
        // proxy then counts no connection.
        EXPECT_EQ(proxy.refusals(), c.ok ? 0 : 1);
        EXPECT_EQ(server.connections(), c.ok ? 1 : 0);
        // The password may appear neither in the result nor in the logged messages, whether the
        // login was accepted or refused.
        expectNoProxyPassword({result.detail, result.log});
        expectNoProxyPassword(messages.messages());
    }
}
