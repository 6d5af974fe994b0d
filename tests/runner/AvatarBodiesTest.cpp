// The avatar-service checks through the runner, with keys in memory, the
// LiveAvatar API on a loopback server and the session's speak WebSocket on
// a scripted loopback peer.
#include "app/AppServices.h"
#include "runner/DiagRunner.h"

#include "support/FakeKeys.h"
#include "support/LoopbackEndpoints.h"
#include "support/LoopbackHttpServer.h"
#include "support/ScriptedWebSocketServer.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;

namespace {

// Recognisable values that the tests place in the key store, the server's replies and the speak
// address, so that expectNoSecrets can search the results for them.
const QString kSessionToken = QStringLiteral("sess-tok-SECRET-111");
const QString kClientToken = QStringLiteral("client-tok-SECRET-222");
const QString kAgentToken = QStringLiteral("agent-tok-SECRET-333");
const QString kSpeakToken = QStringLiteral("speak-SECRET-444");
const QString kKey = QStringLiteral("la-key-0123456789");

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Ties a DiagRunner to a loopback HTTP server and to keys held in memory. A test sets the key,
// prepares the replies with sessionStarts or respond, runs a check and then compares its row with
// the requests the server recorded. The stop requests matter most, as they show whether a started
// session was ended.
class AvatarChecks : public ::testing::Test {
protected:
    // timeoutSecond is the real time that one second of a check's limit takes. At the default of
    // 1000 ms the limits have their full length.
    std::unique_ptr<DiagRunner> runner(std::chrono::milliseconds timeoutSecond = std::chrono::milliseconds(1000))
    {
        DiagRunnerOptions options;
        options.endpoints = loopbackEndpoints(server.port());
        // Nothing listens on this port or on the gateway port below, so a check that goes there
        // fails locally without leaving the machine.
        options.endpoints.avatarSignaling = QUrl(QStringLiteral("wss://127.0.0.1:%1").arg(closedLoopbackPort()));
        options.gatewayPort = closedLoopbackPort();
        // The object is shared with the fixture, so a key changed after the runner was built still
        // reaches it. The failed bootstrap test depends on that.
        options.services.keys = keys;
        options.timeoutSecond = timeoutSecond;
        return std::make_unique<DiagRunner>(withAppServices(std::move(options)));
    }
    DiagResult run(DiagRunner &r, DiagCheckID id)
    {
        // Waits for the check's row, not for detached work it may have left running. Tests that
        // count every stop also wait for that work to drain.
        await(r.run(id));
        return r.result(id);
    }
    // A session whose start reply carries the given speak address (none: agent token only).
    void sessionStarts(const QString &wsURL)
    {
        server.respond(QStringLiteral("/v1/sessions/token"), 200,
                       json(QJsonObject{{QStringLiteral("data"),
                                         QJsonObject{{QStringLiteral("session_id"), QStringLiteral("sess-1")},
                                                     {QStringLiteral("session_token"), kSessionToken}}}}));
        QJsonObject data{{QStringLiteral("livekit_url"), QStringLiteral("wss://rooms.example.test")},
                         {QStringLiteral("livekit_client_token"), kClientToken},
                         {QStringLiteral("livekit_agent_token"), kAgentToken}};
        // The field is left out altogether when there is no address, so the check meets a missing
        // ws_url and not an empty one.
        if (!wsURL.isEmpty())
            data.insert(QStringLiteral("ws_url"), wsURL);
        server.respond(QStringLiteral("/v1/sessions/start"), 200, json(QJsonObject{{QStringLiteral("data"), data}}));
        server.respond(QStringLiteral("/v1/sessions/stop"), 200, "{}");
    }
    // Counts over the whole life of the server, so a test that runs several checks sees their
    // stops added up.
    int stops() const
    {
        int n = 0;
        for (const auto &request : server.requests())
            n += request.target == "/v1/sessions/stop" ? 1 : 0;
        return n;
    }
    // Looks at both the log and the detail, since either one can quote a URL or a reply.
    void expectNoSecrets(const DiagResult &row)
    {
        for (const QString &secret : {kKey, kSessionToken, kClientToken, kAgentToken, kSpeakToken}) {
            EXPECT_FALSE(row.log.contains(secret)) << row.log.toStdString();
            EXPECT_FALSE(row.detail.contains(secret));
        }
    }

    LoopbackHttpServer server;
    std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
};

} // namespace

TEST_F(AvatarChecks, KeyCheckShowsTheKeyMaskedOrSkips)
{
    keys->heyGenKey = QStringLiteral("abcdefghij");
    auto r = runner();
    const DiagResult present = run(*r, DiagCheckID::KeysLiveAvatar);
    EXPECT_EQ(present.status, DiagStatus::Pass);
    // The ten-character key appears as six bullets, with none of its own characters showing.
    EXPECT_EQ(present.detail, QStringLiteral("LiveAvatar key present (\u2022\u2022\u2022\u2022\u2022\u2022)"));
    EXPECT_EQ(present.log, QStringLiteral("HEYGEN_API_KEY configured"));

    // An absent key and an empty one must be treated alike.
    for (const std::optional<QString> &missing : {std::optional<QString>(), std::optional<QString>(QString())}) {
        keys->heyGenKey = missing;
        auto fresh = runner();
        const DiagResult absent = run(*fresh, DiagCheckID::KeysLiveAvatar);
        EXPECT_EQ(absent.status, DiagStatus::Skip);
        EXPECT_EQ(absent.detail, QStringLiteral("No HEYGEN_API_KEY \u2014 add from 127.0.0.1 for Person avatar"));
        EXPECT_TRUE(absent.log.isEmpty());
        // Run alone (the key check not run first), each body skips with its own text.
        for (DiagCheckID id :
             {DiagCheckID::LiveAvatarHTTP, DiagCheckID::LiveAvatarStart, DiagCheckID::LiveAvatarSpeakSession}) {
            auto alone = runner();
            const DiagResult skipped = run(*alone, id);
            EXPECT_EQ(skipped.status, DiagStatus::Skip);
            EXPECT_EQ(skipped.detail, QStringLiteral("Skipped \u2014 no LiveAvatar key (Person optional)"));
        }
        // The signalling check needs no key.
        const DiagResult signaling = run(*fresh, DiagCheckID::HeyGenSignaling);
        // It fails where the others skip, because it does try to connect and its port is closed.
        EXPECT_EQ(signaling.status, DiagStatus::Fail);
        EXPECT_TRUE(signaling.detail.startsWith(QStringLiteral("Cannot reach 127.0.0.1:")));
    }
    // Without a key none of the checks may contact the API. The signalling check goes to a
    // different port and leaves no trace here.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(AvatarChecks, TokenAndStartChecksPassTheProbesOn)
{
    keys->heyGenKey = kKey;
    // No speak address is given, which is why the start check reports the agent-token path below.
    sessionStarts(QString());
    auto r = runner();
    const DiagResult http = run(*r, DiagCheckID::LiveAvatarHTTP);
    EXPECT_EQ(http.status, DiagStatus::Pass);
    EXPECT_EQ(http.detail, QStringLiteral("LiveAvatar connected (HTTP 200, sandbox Orrin token)"));
    expectNoSecrets(http);

    const DiagResult start = run(*r, DiagCheckID::LiveAvatarStart);
    EXPECT_EQ(start.status, DiagStatus::Pass);
    EXPECT_EQ(start.detail,
              QStringLiteral(
                  "Streaming session started (sandbox Orrin); livekit=rooms.example.test; agent-token speak path"));
    expectNoSecrets(start);
    // The start check ends its session once; the speak check further down sends two stops.
    EXPECT_EQ(stops(), 1);

    // Replaces the earlier reply for this path, so the same runner now fails at the token step and
    // names that step in its detail.
    server.respond(QStringLiteral("/v1/sessions/token"), 401, R"({"message":"Invalid API key"})");
    const DiagResult rejected = run(*r, DiagCheckID::LiveAvatarStart);
    EXPECT_EQ(rejected.status, DiagStatus::Fail);
    EXPECT_EQ(rejected.detail, QStringLiteral("LiveAvatar token HTTP 401"));
}

TEST_F(AvatarChecks, SpeakSessionConnectsAndStopsTheSessionTwice)
{
    ScriptedWebSocketServer speak;
    // Sent as soon as the client connects. The state arrives in capitals, while the detail and the
    // log show it in lower case.
    speak.onConnect({ScriptedWebSocketServer::text(R"({"type":"session.state_updated","state":"CONNECTED"})")});
    keys->heyGenKey = kKey;
    // The speak token travels in the query, so the log has to cut the address off after the
    // question mark, as checked below.
    sessionStarts(speak.url(QStringLiteral("/v1/ws?token=") + kSpeakToken));
    auto r = runner();

    const DiagResult row = run(*r, DiagCheckID::LiveAvatarSpeakSession);
    EXPECT_EQ(row.status, DiagStatus::Pass);
    EXPECT_EQ(row.detail, QStringLiteral("Speak WS connected (session.state_updated connected)"));
    EXPECT_TRUE(row.log.startsWith(QStringLiteral("POST /v1/sessions/token \u2192 200\n")));
    EXPECT_TRUE(
        row.log.contains(QStringLiteral("\nwss session connect ws://127.0.0.1:%1/v1/ws?\u2026\n").arg(speak.port())));
    EXPECT_TRUE(row.log.endsWith(QStringLiteral("\nsession.state_updated connected\nPOST /v1/sessions/stop \u2192 ok")))
        << row.log.toStdString();
    expectNoSecrets(row);

    // The row already records one successful stop. The other may still be running as detached
    // work, so it has to finish before the count.
    await(r->detachedWork().drained());
    EXPECT_EQ(stops(), 2);
}

TEST_F(AvatarChecks, SpeakSessionWithoutASpeakAddressSkipsAndStillStopsTwice)
{
    keys->heyGenKey = kKey;
    sessionStarts(QString());
    auto r = runner();
    const DiagResult row = run(*r, DiagCheckID::LiveAvatarSpeakSession);
    // The missing address is noticed after the session has started, so a skipped check still has a
    // session to stop.
    EXPECT_EQ(row.status, DiagStatus::Skip);
    EXPECT_EQ(row.detail, QStringLiteral("No session ws_url (agent-token-only); client speak WS not testable"));
    EXPECT_TRUE(row.log.startsWith(QStringLiteral("POST /v1/sessions/token \u2192 200\n")));
    await(r->detachedWork().drained());
    EXPECT_EQ(stops(), 2);
}

TEST_F(AvatarChecks, AFailedBootstrapFailsWithItsTextAndNoStop)
{
    keys->heyGenKey = kKey;
    server.respond(QStringLiteral("/v1/sessions/token"), 403, "{}");
    auto r = runner();
    const DiagResult row = run(*r, DiagCheckID::LiveAvatarSpeakSession);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, QStringLiteral("LiveAvatar token HTTP 403"));
    EXPECT_TRUE(row.log.isEmpty());
    await(r->detachedWork().drained());
    // The token was refused, so no session was started and there is nothing to stop.
    EXPECT_EQ(stops(), 0);

    // A line break in the key is refused before any request goes out: the server still has the
    // single request from the 403 attempt.
    keys->heyGenKey = QStringLiteral("bad\nkey");
    const DiagResult refused = run(*r, DiagCheckID::LiveAvatarSpeakSession);
    EXPECT_EQ(refused.status, DiagStatus::Fail);
    EXPECT_TRUE(refused.detail.contains(QStringLiteral("control character")));
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(AvatarChecks, SpeakSessionStopsTheSessionAlsoAfterItsTimeout)
{
    // The speak connection gets no answer here, so the check is still waiting when its limit runs
    // out.
    SilentServer silent;
    keys->heyGenKey = kKey;
    sessionStarts(QStringLiteral("ws://127.0.0.1:%1/v1/ws").arg(silent.port()));
    // The check's 15 s last 750 ms here; the speak probe's own 12 s would be longer.
    auto r = runner(std::chrono::milliseconds(50));
    const DiagResult row = run(*r, DiagCheckID::LiveAvatarSpeakSession);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    // The text names the nominal limit, not the shortened time that really passed.
    EXPECT_EQ(row.detail, QStringLiteral("Timed out after 15s"));
    spinUntil([&] { return stops() >= 1 && r->detachedWork().pending() == 0; });
    // Asks for at least one stop where the tests above ask for exactly two, because the timeout
    // interrupts the check partway.
    EXPECT_GE(stops(), 1);
    // Waits until each accepted connection has been closed again, which shows that the timed-out
    // probe leaves no socket open.
    spinUntil([&] { return silent.disconnects() == silent.accepted(); });
    EXPECT_EQ(silent.disconnects(), silent.accepted());
}
