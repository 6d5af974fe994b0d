// The LiveAvatar REST calls against a loopback server that records what it
// was sent and answers as told.
#include "probes/avatar/LiveAvatarProbes.h"
#include "probes/KeyedRequest.h"

#include "support/LoopbackEndpoints.h"
#include "support/LoopbackHttpServer.h"
#include "support/ProbeTestSupport.h"
#include "support/SilentServer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;

namespace {

// Five distinct strings, so a header check cannot pass with the wrong credential in it, and
// expectNoSecrets can look for each of them in a log.
const QString kKey = QStringLiteral("la-key-0123456789abcdef");
const QString kSessionToken = QStringLiteral("sess-tok-SECRET-111");
const QString kClientToken = QStringLiteral("client-tok-SECRET-222");
const QString kAgentToken = QStringLiteral("agent-tok-SECRET-333");
const QString kSpeakToken = QStringLiteral("speak-SECRET-444");

// HTTP header names ignore case, hence the insensitive compare. The first match wins, and a
// missing header gives an empty array, so the result alone does not tell an absent header from an
// empty one.
QByteArray header(const LoopbackHttpServer::Request &request, const QByteArray &name)
{
    for (const auto &[key, value] : request.headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Both parameters are QJsonValue rather than QString so that a test can put a wrong type into the
// reply: tokenReply(5, ...) sends a numeric session_id and a default QJsonValue() sends a null
// token. Without arguments the reply is one the probes accept.
QByteArray tokenReply(const QJsonValue &id = QStringLiteral("sess-1"), const QJsonValue &token = kSessionToken)
{
    return json(
        QJsonObject{{QStringLiteral("data"),
                     QJsonObject{{QStringLiteral("session_id"), id}, {QStringLiteral("session_token"), token}}}});
}

QByteArray startReply(const QJsonObject &data)
{
    return json(QJsonObject{{QStringLiteral("data"), data}});
}

// GoogleTest builds a new fixture for each TEST_F, so every test begins with its own server and no
// recorded requests. A test sets the replies with server.respond, runs a probe against
// endpoints(), then reads back what the server recorded through requestsTo and lastTo.
class LiveAvatar : public ::testing::Test {
protected:
    Endpoints endpoints() const { return loopbackEndpoints(server.port()); }

    // Compares the whole request target, so a request with a query string would not count for its
    // bare path. The count covers all requests since the test began, not just those of the last
    // probe.
    int requestsTo(const QByteArray &path) const
    {
        int n = 0;
        for (const auto &request : server.requests())
            n += request.target == path ? 1 : 0;
        return n;
    }
    // Keeps overwriting the match while it walks the requests, so the latest one is left at the
    // end. The result is empty when nothing was sent to the path, so callers assert on it before
    // they dereference it.
    std::optional<LoopbackHttpServer::Request> lastTo(const QByteArray &path) const
    {
        std::optional<LoopbackHttpServer::Request> found;
        for (const auto &request : server.requests()) {
            if (request.target == path)
                found = request;
        }
        return found;
    }
    // Non-fatal checks, so one leaked secret does not hide the others. A failure prints the whole
    // text that was searched.
    void expectNoSecrets(const QString &text)
    {
        for (const QString &secret : {kKey, kSessionToken, kClientToken, kAgentToken, kSpeakToken})
            EXPECT_FALSE(text.contains(secret)) << text.toStdString();
    }
    // A started session whose start reply holds `data`.
    void sessionStarts(const QJsonObject &data, int status = 200)
    {
        // Only the start reply takes the given status; the token and stop calls answer 200. The
        // session is the default one of tokenReply, so later checks expect sess-1 and
        // kSessionToken.
        server.respond(QStringLiteral("/v1/sessions/token"), 200, tokenReply());
        server.respond(QStringLiteral("/v1/sessions/start"), status, startReply(data));
        server.respond(QStringLiteral("/v1/sessions/stop"), 200, "{}");
    }

    LoopbackHttpServer server;
};

} // namespace

TEST_F(LiveAvatar, TokenProbeSendsTheSandboxRequestAndJudgesTheStatus)
{
    // A 201 shows that success is not tied to exactly 200, and the detail must then carry the
    // number that was received.
    server.respond(QStringLiteral("/v1/sessions/token"), 201, tokenReply());
    const ProbeOutcome out = runProbe(DiagProbes::liveAvatarTokenProbe(kKey, endpoints()));
    // A fatal check, because the lines below dereference out.result, which is empty when the probe
    // threw.
    ASSERT_TRUE(out.result) << out.what.toStdString();
    EXPECT_TRUE(out.result->ok);
    EXPECT_EQ(out.result->detail, QStringLiteral("LiveAvatar connected (HTTP 201, sandbox Orrin token)"));
    expectNoSecrets(out.result->log);
    // Together with the check above, this shows that the token was replaced by a marker and not
    // that the log merely came out empty.
    EXPECT_TRUE(out.result->log.contains(QStringLiteral("<redacted")));

    const auto request = lastTo("/v1/sessions/token");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(header(*request, "X-API-KEY"), kKey.toUtf8());
    EXPECT_EQ(header(*request, "Accept"), "application/json");
    EXPECT_EQ(header(*request, "Content-Type"), "application/json");
    const QJsonObject body = QJsonDocument::fromJson(request->body).object();
    EXPECT_EQ(body.value(QStringLiteral("mode")).toString(), QStringLiteral("LITE"));
    EXPECT_EQ(body.value(QStringLiteral("avatar_id")).toString(),
              QStringLiteral("dd73ea75-1218-4ef3-92ce-606d5f7fbc0a"));
    // Compared as a JSON value, so the string "true" or the number 1 would fail here.
    EXPECT_EQ(body.value(QStringLiteral("is_sandbox")), QJsonValue(true));
}

TEST_F(LiveAvatar, TokenProbeTellsARejectedKeyFromOtherStatuses)
{
    const QString rejected = QStringLiteral(
        "LiveAvatar rejected this key (HTTP %1). Use an API key from 127.0.0.1 \u2014 not HeyGen Settings \u2192 API.");
    struct Case {
        int status;
        QByteArray body;
        QString detail;
    };
    // A 401 or 403 means a rejected key whatever the body says. A 400 means it only if the body
    // speaks of an invalid API key, in capitals here, so "bad mode" with the same status gets the
    // plain message. The expected text is built from the template: rejected.arg(403) reads "(HTTP
    // 403)".
    const QList<Case> cases = {
        {401, "{}", rejected.arg(401)},
        {403, "{}", rejected.arg(403)},
        {400, R"({"error":"INVALID API KEY"})", rejected.arg(400)},
        {400, R"({"error":"bad mode"})", QStringLiteral("LiveAvatar token HTTP 400")},
        {402, "{}", QStringLiteral("LiveAvatar token HTTP 402")},
        {500, "oops", QStringLiteral("LiveAvatar token HTTP 500")},
    };
    for (const Case &c : cases) {
        // Setting the reply again for the same path replaces the one from the round before, so a
        // single server serves all cases.
        server.respond(QStringLiteral("/v1/sessions/token"), c.status, c.body);
        const ProbeOutcome out = runProbe(DiagProbes::liveAvatarTokenProbe(kKey, endpoints()));
        ASSERT_TRUE(out.result) << out.what.toStdString();
        EXPECT_FALSE(out.result->ok) << c.status;
        EXPECT_EQ(out.result->detail, c.detail);
        // The body reaches the log unchanged, even when it is not JSON, like "oops".
        EXPECT_EQ(out.result->log, QString::fromUtf8(c.body));
    }
}

TEST_F(LiveAvatar, AKeyWithAControlCharacterIsRefusedBeforeAnyRequest)
{
    // The reply is a good one, so a probe that did send its request would return a result and fail
    // the otherError check.
    server.respond(QStringLiteral("/v1/sessions/token"), 200, tokenReply());
    // In HTTP a CR LF ends a header line, so this key, put into a header as it is, would add a
    // second header named X-Evil.
    const QString key = QStringLiteral("la-key\r\nX-Evil: 1");
    EXPECT_TRUE(runProbe(DiagProbes::liveAvatarTokenProbe(key, endpoints())).otherError);
    EXPECT_TRUE(runProbe(DiagProbes::liveAvatarStartProbe(key, endpoints())).otherError);
    // Checked once after both probes, so it covers the token probe and the start probe alike.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(LiveAvatar, StartProbeWithAnAgentTokenOnlyStartsAndStopsTheSession)
{
    // The blanks and the newline around livekit_url must not get into the host that is reported.
    // The empty ws_url counts as absent, so the agent token alone has to make the session usable.
    sessionStarts(QJsonObject{{QStringLiteral("livekit_url"), QStringLiteral(" wss://rooms.example.test/x \n")},
                              {QStringLiteral("livekit_client_token"), kClientToken},
                              {QStringLiteral("ws_url"), QStringLiteral("")},
                              {QStringLiteral("livekit_agent_token"), kAgentToken}});
    const ProbeOutcome out = runProbe(DiagProbes::liveAvatarStartProbe(kKey, endpoints()));
    ASSERT_TRUE(out.result) << out.what.toStdString();
    EXPECT_TRUE(out.result->ok);
    EXPECT_EQ(out.result->detail,
              QStringLiteral(
                  "Streaming session started (sandbox Orrin); livekit=rooms.example.test; agent-token speak path"));
    expectNoSecrets(out.result->log);
    // The start and end of the log are pinned to fix the order of the calls: the token request
    // comes first and the stop comes last, after the session details.
    EXPECT_TRUE(out.result->log.startsWith(QStringLiteral("POST /v1/sessions/token \u2192 200\n")));
    EXPECT_TRUE(out.result->log.contains(QStringLiteral("\nlivekit_host=rooms.example.test")));
    EXPECT_FALSE(out.result->log.contains(QStringLiteral("ws_url=")));
    EXPECT_TRUE(out.result->log.endsWith(QStringLiteral("\nPOST /v1/sessions/stop \u2192 ok")));

    const auto start = lastTo("/v1/sessions/start");
    ASSERT_TRUE(start);
    // From here on the session token authorizes the calls, not the API key that bought it.
    EXPECT_EQ(header(*start, "Authorization"), "Bearer " + kSessionToken.toUtf8());
    // Whole objects are compared, so an extra member in the request body fails the test as well as
    // a missing one.
    EXPECT_EQ(QJsonDocument::fromJson(start->body).object(),
              (QJsonObject{{QStringLiteral("session_id"), QStringLiteral("sess-1")}}));
    const auto stop = lastTo("/v1/sessions/stop");
    ASSERT_TRUE(stop);
    EXPECT_EQ(header(*stop, "Authorization"), "Bearer " + kSessionToken.toUtf8());
    // Stop is the call that sends no Accept header, unlike the token request. The helper returns
    // an empty array for a missing header.
    EXPECT_TRUE(header(*stop, "Accept").isEmpty());
    EXPECT_EQ(QJsonDocument::fromJson(stop->body).object(),
              (QJsonObject{{QStringLiteral("session_id"), QStringLiteral("sess-1")},
                           {QStringLiteral("reason"), QStringLiteral("USER_DISCONNECTED")}}));
}

TEST_F(LiveAvatar, BootstrapLogsTheSpeakAddressWithoutItsQuery)
{
    // "not a url" is not blank, so the start is accepted, but it yields no host and the
    // livekit_host line must be left out of the log. The query of ws_url carries a secret, which
    // the session has to keep and the log must not show.
    sessionStarts(
        QJsonObject{{QStringLiteral("livekit_url"), QStringLiteral("not a url")},
                    {QStringLiteral("livekit_client_token"), kClientToken},
                    {QStringLiteral("ws_url"), QStringLiteral("wss://speak.example.test/v1/ws?token=") + kSpeakToken}});
    const Outcome<DiagProbes::LiveAvatarBootstrap> out = outcomeOf(
        DiagProbes::liveAvatarSessionBootstrap(kKey, endpoints()));
    ASSERT_TRUE(out.value) << out.what.toStdString();
    EXPECT_EQ(out.value->session.sessionId, QStringLiteral("sess-1"));
    EXPECT_EQ(out.value->session.sessionToken, kSessionToken);
    EXPECT_EQ(out.value->session.wsURL, QStringLiteral("wss://speak.example.test/v1/ws?token=") + kSpeakToken);
    // The start reply had no livekit_agent_token, so the optional stays unset.
    EXPECT_FALSE(out.value->session.livekitAgentToken);
    // The address is cut right after the question mark and an ellipsis stands for the rest.
    EXPECT_TRUE(out.value->log.endsWith(QStringLiteral("\nws_url=wss://speak.example.test/v1/ws?\u2026")));
    EXPECT_FALSE(out.value->log.contains(QStringLiteral("livekit_host=")));
    expectNoSecrets(out.value->log);
    // The bootstrap leaves the session running, so whoever calls it has to stop it. The count is
    // taken before the start probe below, since that probe stops its own session.
    EXPECT_EQ(requestsTo("/v1/sessions/stop"), 0);

    // A livekit_url without a host is named whole.
    const ProbeOutcome probe = runProbe(DiagProbes::liveAvatarStartProbe(kKey, endpoints()));
    ASSERT_TRUE(probe.result);
    EXPECT_EQ(probe.result->detail,
              QStringLiteral("Streaming session started (sandbox Orrin); livekit=not a url; ws_url present"));
}

TEST_F(LiveAvatar, UnusableTokenRepliesFailWithoutStartOrStop)
{
    // A token reply is usable only with a good status and two non-empty strings. The cases break
    // one condition at a time: an empty token, a numeric id, a null token, bodies of the wrong
    // shape, a token with a line break, which could not go into the Authorization header, and a
    // complete reply under status 401.
    const QList<std::pair<int, QByteArray>> cases = {
        {200, tokenReply(QStringLiteral("sess-1"), QStringLiteral(""))},
        {200, tokenReply(5, kSessionToken)},
        {200, tokenReply(QStringLiteral("sess-1"), QJsonValue())},
        {200, "not json"},
        {200, R"({"data":"text"})"},
        {200, R"({"data":{}})"},
        {200, tokenReply(QStringLiteral("sess-1"), QStringLiteral("tok\nen"))},
        {401, tokenReply()},
    };
    for (const auto &[status, body] : cases) {
        server.respond(QStringLiteral("/v1/sessions/token"), status, body);
        const ProbeOutcome out = runProbe(DiagProbes::liveAvatarStartProbe(kKey, endpoints()));
        EXPECT_FALSE(out.result) << body.toStdString();
        // The message names the status even when the body was at fault, so an empty token under
        // 200 reads "LiveAvatar token HTTP 200".
        EXPECT_EQ(out.what, QStringLiteral("LiveAvatar token HTTP %1").arg(status)) << body.toStdString();
    }
    // Nothing resets the recorded requests, so these two zeros hold for all cases of the loop.
    EXPECT_EQ(requestsTo("/v1/sessions/start"), 0);
    EXPECT_EQ(requestsTo("/v1/sessions/stop"), 0);
}

TEST_F(LiveAvatar, UnusableStartRepliesStopTheNewSessionFirst)
{
    struct Case {
        int status;
        QByteArray body;
        QString error;
    };
    const QJsonObject agentOnly{{QStringLiteral("livekit_agent_token"), kAgentToken}};
    // The first three cases fail on status or shape and report the HTTP status. The next two have
    // a livekit_url that is blank or a number, and both count as missing although the other fields
    // are fine. The last has the LiveKit pair, but its ws_url is a number and its agent token a
    // blank, so neither way to speak is left.
    const QList<Case> cases = {
        {500, "{}", QStringLiteral("LiveAvatar start HTTP 500")},
        {200, "[1]", QStringLiteral("LiveAvatar start HTTP 200")},
        {200, R"({"data":"x"})", QStringLiteral("LiveAvatar start HTTP 200")},
        {200,
         startReply(QJsonObject{{QStringLiteral("livekit_url"), QStringLiteral("  \n")},
                                {QStringLiteral("livekit_client_token"), kClientToken},
                                {QStringLiteral("livekit_agent_token"), kAgentToken}}),
         QStringLiteral("Start missing livekit_url / livekit_client_token")},
        {200,
         startReply(QJsonObject{{QStringLiteral("livekit_url"), 7},
                                {QStringLiteral("livekit_client_token"), kClientToken},
                                {QStringLiteral("livekit_agent_token"), kAgentToken}}),
         QStringLiteral("Start missing livekit_url / livekit_client_token")},
        {200,
         startReply(QJsonObject{{QStringLiteral("livekit_url"), QStringLiteral("wss://r.example.test")},
                                {QStringLiteral("livekit_client_token"), kClientToken},
                                {QStringLiteral("ws_url"), 3},
                                {QStringLiteral("livekit_agent_token"), QStringLiteral(" ")}}),
         QStringLiteral("Start missing ws_url and livekit_agent_token")},
    };
    server.respond(QStringLiteral("/v1/sessions/token"), 200, tokenReply());
    // The stop call fails on purpose: the error that reaches the caller must still be the one from
    // the start reply.
    server.respond(QStringLiteral("/v1/sessions/stop"), 500, "{}");
    int stops = 0;
    for (const Case &c : cases) {
        server.respond(QStringLiteral("/v1/sessions/start"), c.status, c.body);
        const ProbeOutcome out = runProbe(DiagProbes::liveAvatarStartProbe(kKey, endpoints()));
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.what, c.error);
        // The server keeps counting across the loop, so the expected total grows by one per case,
        // from 1 to 6. That allows exactly one stop for each failed start, and it must have been
        // sent by the time the error is seen.
        EXPECT_EQ(requestsTo("/v1/sessions/stop"), ++stops) << c.error.toStdString();
    }
}

TEST_F(LiveAvatar, StopCountsAnyReplyAndThrowsOnlyForATransferFailure)
{
    // Even a 404 is an answer, so stopping is not reported as an error.
    server.respond(QStringLiteral("/v1/sessions/stop"), 404, "gone");
    const Outcome<void> answered = outcomeOf(
        DiagProbes::liveAvatarStopSession(QStringLiteral("s"), QStringLiteral("t"), endpoints()));
    EXPECT_FALSE(answered.error) << answered.what.toStdString();

    // Here nothing listens on the port, so no reply can arrive and the call has to throw.
    const Outcome<void> refused = outcomeOf(DiagProbes::liveAvatarStopSession(QStringLiteral("s"), QStringLiteral("t"),
                                                                              loopbackEndpoints(closedLoopbackPort())));
    EXPECT_TRUE(refused.error);
}
