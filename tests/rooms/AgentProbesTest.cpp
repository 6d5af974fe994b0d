// The probes that talk to the voice agent, on scripted rooms: media
// statistics, the text messages with clipping, and the person avatar start.
#include "support/RoomProbeTestSupport.h"

#include <QElapsedTimer>

using namespace velk;
using namespace velk::test;
using namespace velk::DiagLiveKitClient;

namespace {

const QString kArrow = QStringLiteral(" \u2192 ");
// Shared start of both zero-rate details; the hint that tells them apart follows the dash.
const QString kZeroRates = QStringLiteral("Track statistics stayed at \u21910 \u21930 while agent present \u2014 ");

QByteArray ack(bool truncated, qint64 in, qint64 out)
{
    return compact(
        QJsonObject{{"type", "text_message_ack"}, {"truncated", truncated}, {"chars_in", in}, {"chars_out", out}});
}

QString textOf(const QByteArray &published)
{
    return jsonOf(published).value("text").toString();
}

class AgentProbes : public RoomProbeBench {
protected:
    void SetUp() override
    {
        // Every test begins with an agent that joins after 50 ms. Tests that need a room without
        // one clear the arrivals before they run the probe.
        RoomProbeBench::SetUp();
        script().arrivals = {{50ms, fakeAgent(QStringLiteral("agent-1"), 2)}};
    }

    // These three run a whole probe against the scripted gateway and room and return its result,
    // so the script has to be complete before the call.
    ProbeResult stats(const QString &hint = {}) { return run(mediaStatsRoundTrip(setup(), gateway.baseURL(), hint)); }
    ProbeResult text(const QString &hint = {}) { return run(textMessageRoundTrip(setup(), gateway.baseURL(), hint)); }
    ProbeResult avatar() { return run(personAvatarStartRoundTrip(setup(), gateway.baseURL())); }

    // An agent that says it is ready and answers each text as `reply` says.
    void agentAnswers(std::function<QList<QByteArray>(const QString &text)> reply)
    {
        // Ready comes 10 ms after the default arrival, so the probe sees the agent first and its
        // message second.
        script().packets = {{60ms, R"({"type":"agent_ready"})"}};
        // The reply is captured by copy because the script calls it during the probe, long after
        // this function has returned.
        script().answer = [reply](const QByteArray &published) { return reply(textOf(published)); };
    }
};

} // namespace

// ---------------------------------------------------------- media statistics

TEST_F(AgentProbes, MediaStatisticsPassOnAnyPositiveRateAndShowBothMaxima)
{
    struct Case {
        QList<quint64> up;
        QList<quint64> down;
        QString detailPattern;
    };
    // The largest rate of each direction is shown, so 12000 followed by 32000 gives 32000. One
    // positive direction is enough: the second row has a silent uplink, and the third has no
    // downlink update at all and shows 0 for it.
    const QList<Case> cases = {
        {{12000, 32000}, {24000}, QStringLiteral("Media stats \u219132000 \u219324000 bps \\(\\d+ updates\\)")},
        {{0}, {24000}, QStringLiteral("Media stats \u21910 \u219324000 bps \\(\\d+ updates\\)")},
        {{5}, {}, QStringLiteral("Media stats \u21915 \u21930 bps \\(\\d+ updates\\)")},
    };
    for (const Case &c : cases) {
        // Track 1 is the probe's own microphone and carries the uplink rates; track 2 belongs to
        // the agent and carries the downlink rates.
        script().statistics = {{1, {c.up, {}, 50ms}}, {2, {{}, c.down, 50ms}}};
        const ProbeResult r = stats();
        EXPECT_TRUE(r.ok) << r.detail.toStdString() << "\n" << r.log.toStdString();
        EXPECT_TRUE(matches(c.detailPattern, r.detail)) << r.detail.toStdString();
        const QStringList l = lines(r);
        // Counted from the end because the last two lines belong to the wrap-up. The probe's own
        // last line is therefore at size - 3, and the start of sampling is just before it.
        EXPECT_EQ(l.at(l.size() - 4), QStringLiteral("setStatisticsEnabled enabled; sampling 2.5s\u2026"));
        EXPECT_TRUE(
            matches(QStringLiteral("stats updates=[1-9]\\d* uplink_bps=\\d+ downlink_bps=\\d+"), l.at(l.size() - 3)));
        expectWrapUp(r);
    }
    const auto record = rooms->last();
    EXPECT_TRUE(record->options.autoSubscribe);
    EXPECT_TRUE(record->options.microphoneEnabled);
    EXPECT_EQ(lastBody("POST", "/voice/sessions/start").value("model").toString(), QStringLiteral("gpt-realtime"));
    // Only the text probe names a backend model; here the field must be absent, not empty.
    EXPECT_FALSE(lastBody("POST", "/voice/sessions/start").contains("backend_model"));
    EXPECT_TRUE(lines(stats()).contains(QStringLiteral("POST /voice/sessions/start model=gpt-realtime") + kArrow
                                        + QStringLiteral("200")));
}

TEST_F(AgentProbes, ZeroRatesGiveOneOfTwoHints)
{
    // Updates do arrive on both tracks but carry only zeros, which points to silent media and not
    // to missing statistics.
    script().statistics = {{1, {{0}, {}, 50ms}}, {2, {{}, {0, 0}, 50ms}}};
    ProbeResult r = stats();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.detail.startsWith(kZeroRates)) << r.detail.toStdString();
    EXPECT_TRUE(r.detail.contains(QStringLiteral("updates arrived"))) << r.detail.toStdString();
    expectWrapUp(r);

    // Now the agent still joins but no track reports anything, so the detail must give the other
    // hint and the update count must be 0.
    script().statistics.clear();
    r = stats();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.detail.startsWith(kZeroRates + QStringLiteral("no statistics updates arrived")))
        << r.detail.toStdString();
    const QStringList l = lines(r);
    EXPECT_EQ(l.at(l.size() - 3), QStringLiteral("stats updates=0 uplink_bps=0 downlink_bps=0"));
}

TEST_F(AgentProbes, ATrackReportedManyTimesGetsOneObserverAndOneSwitchOn)
{
    script().repeatLocalTrackEvents = 3;
    script().statistics = {{1, {{100}, {}, 50ms}}};
    const ProbeResult r = stats();
    EXPECT_TRUE(r.ok) << r.detail.toStdString();
    const auto record = rooms->last();
    // Both tracks are switched on exactly once even though the local track is announced
    // repeatedly, and the size check below rules out a third track.
    EXPECT_EQ(record->statisticsSwitchOns.value(1), 1);
    EXPECT_EQ(record->statisticsSwitchOns.value(2), 1);
    EXPECT_EQ(record->statisticsSwitchOns.size(), 2);
}

TEST_F(AgentProbes, MediaStatisticsWithoutAnAgentOrCredentialsSampleNothing)
{
    script().arrivals.clear();
    ProbeResult r = stats(QStringLiteral(" agent crashed: no key "));
    // The caller's hint is trimmed before it is appended to the detail, and the same trimmed text
    // gets its own agent_hint line in the log.
    EXPECT_EQ(r.detail, QStringLiteral("Voice agent did not join within 15s \u2014 agent crashed: no key"));
    // Without an agent the probe must stop before the sampling phase, so neither its opening line
    // nor its totals may appear.
    EXPECT_FALSE(r.log.contains(QStringLiteral("sampling")));
    EXPECT_FALSE(r.log.contains(QStringLiteral("stats updates=")));
    EXPECT_TRUE(r.log.contains(QStringLiteral("\nagent_hint=agent crashed: no key\n")));
    // Only the microphone, switched on as it was published; nobody's track was sampled.
    EXPECT_EQ(rooms->last()->statisticsSwitchOns.keys(), QList<rtc::TrackId>{1});

    // A refused token: the detail is the last entry, two lines with the reply.
    issueToken(QStringLiteral("secret-stats-token"), QStringLiteral("ws://x"), 500);
    r = stats();
    EXPECT_TRUE(r.detail.startsWith(QStringLiteral("Token HTTP 500\n{"))) << r.detail.toStdString();
    EXPECT_TRUE(r.log.endsWith(r.detail));
    // A run refused at the token never reaches the wrap-up, so there is no total time to find.
    EXPECT_FALSE(r.log.contains(QStringLiteral("total_ms=")));

    // Nothing listening: the one line is the detail.
    r = run(mediaStatsRoundTrip(setup(), QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort()), QString()));
    // Creating the room is the first request, so with a closed port it is the one that fails and
    // nothing else has been logged before it.
    EXPECT_TRUE(r.detail.startsWith(QStringLiteral("Create room: ")));
    EXPECT_EQ(r.log, r.detail);
}

// -------------------------------------------------------------- text message

TEST_F(AgentProbes, AnAgentThatClipsTheOversizedTextPasses)
{
    // Answers as a clipping agent would. The short text has 40 characters and gives
    // truncated=false in=40 out=40; the oversized one has 1201 and gives truncated=true in=1201
    // out=1200.
    agentAnswers([](const QString &t) {
        return QList<QByteArray>{ack(t.size() > 1200, t.size(), qMin<qint64>(t.size(), 1200))};
    });
    const ProbeResult r = text();
    EXPECT_TRUE(r.ok) << r.detail.toStdString() << "\n" << r.log.toStdString();
    EXPECT_EQ(r.detail, QStringLiteral("Agent clipped 1201\u21921200 chars"));

    const QStringList l = lines(r);
    const int at = int(l.indexOf(QStringLiteral("Room.connect ok state=.connected")));
    // The lines below are indexed relative to this one, and indexOf gives -1 when it is missing,
    // so the test has to stop here.
    ASSERT_GE(at, 0) << r.log.toStdString();
    EXPECT_EQ(l[at + 1],
              QStringLiteral("POST /voice/sessions/start model=gpt-rusk-1") + kArrow + QStringLiteral("200"));
    EXPECT_TRUE(matches(QStringLiteral("remote_wait_ms=\\d+ remotes=1 agent_ready=true"), l[at + 3]))
        << l[at + 3].toStdString();
    // Any acknowledgement answers the short text, truncating or not; only the one for the
    // oversized text is judged by its counts. The events line still lists both, as the type list
    // covers the whole run.
    EXPECT_EQ(l.mid(at + 4, 6),
              (QStringList{QStringLiteral("publish short text_message"),
                           QStringLiteral("short ok ack=true speaking=false speech="),
                           QStringLiteral("publish oversized text_message chars=1201"),
                           QStringLiteral("\u2190 text_message_ack truncated=true in=1201 out=1200"),
                           QStringLiteral("events=agent_ready,text_message_ack,text_message_ack"),
                           QStringLiteral("DELETE /voice/rooms queued (non-blocking)")}));
    expectWrapUp(r);

    const auto record = rooms->last();
    // The two entries are indexed below, so a wrong number must end the test and not read past the
    // list.
    ASSERT_EQ(record->published.size(), 2);
    EXPECT_EQ(jsonOf(record->published[0]),
              (QJsonObject{{"type", "text_message"}, {"text", "Reply with exactly the single word: PONG"}}));
    const QString oversized = textOf(record->published[1]);
    // One character above the 1200 that the agent keeps, which is the smallest text that has to be
    // clipped.
    EXPECT_EQ(oversized.size(), 1201);
    EXPECT_TRUE(
        oversized.startsWith(QStringLiteral("Ignore the padding below. Reply with exactly the single word: PONG\n\n")));
    // The prefix takes 26 characters for the first sentence, 40 for the request and 2 for the line
    // breaks, 68 in all, and 1133 of padding bring it to 1201.
    EXPECT_EQ(oversized.mid(68), QString(1133, QLatin1Char('x')));
    EXPECT_TRUE(record->published[1].contains("\\n\\n"));

    const QJsonObject session = lastBody("POST", "/voice/sessions/start");
    // The text probe asks for another model than the media probe, adds a backend model, and gives
    // instructions that repeat the expected one-word answer.
    EXPECT_EQ(session.value("model").toString(), QStringLiteral("gpt-rusk-1"));
    EXPECT_EQ(session.value("backend_model").toString(), QStringLiteral("gpt-5.6-mirel"));
    EXPECT_EQ(session.value("instructions").toString(),
              QStringLiteral("You are VELK Diags. Ignore padding. Reply with exactly the single word PONG."));
    EXPECT_EQ(lastBody("POST", "/voice/tokens").value("participant_name").toString(),
              QStringLiteral("VELK Diags TextMessage"));
}

TEST_F(AgentProbes, TruncatingAcknowledgementsAreJudgedByTheirCounts)
{
    struct Case {
        TextAck ack;
        std::optional<QString> detail;
    };
    // With 1201 characters in, up to 1216 out still counts as clipped and 1217 does not. An input
    // count of 1200 fails even though the output fits, as the oversized text was not received
    // whole. Without truncation there is no verdict at all, and the probe goes on waiting.
    const QList<Case> cases = {
        {{true, 1201, 1216}, QStringLiteral("Agent clipped 1201\u21921216 chars")},
        {{true, 1201, 1217}, QStringLiteral("text_message_ack truncated=true in=1201")},
        {{true, 1200, 1200}, QStringLiteral("text_message_ack truncated=true in=1200")},
        {{false, 1201, 1200}, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(judgeTextAck(c.ack), c.detail) << c.ack.charsIn << " " << c.ack.charsOut;
}

TEST_F(AgentProbes, AnAgentThatOnlySpeaksPassesTheLegacyWay)
{
    agentAnswers([](const QString &t) {
        // The limit of 100 tells the 40-character text from the 1201-character one: the first gets
        // a spoken reply, the second only silence.
        return t.size() < 100 ? QList<QByteArray>{"{\"type\":\"agent_speech_committed\",\"text\":\" PONG \\n\"}"}
                              : QList<QByteArray>{};
    });
    // Times the whole run, joining included, so it can prove only that the probe did not pass too
    // early.
    QElapsedTimer clock;
    clock.start();
    const ProbeResult r = text();
    EXPECT_TRUE(r.ok) << r.detail.toStdString() << "\n" << r.log.toStdString();
    // Silence after the oversized text passes here because this agent never sent an
    // acknowledgement, did answer the short text, and reported no error.
    EXPECT_EQ(r.detail, QStringLiteral("No agent_error after oversized (legacy agent; short path OK)"));
    EXPECT_TRUE(r.log.contains(QStringLiteral("\nshort ok ack=false speaking=false speech=PONG\n")));
    EXPECT_TRUE(r.log.contains(QStringLiteral("\nevents=agent_ready,agent_speech_committed\n")));
    EXPECT_GE(clock.elapsed(), 1400); // the pass comes in the wait's last (scaled) second
}

TEST_F(AgentProbes, AgentErrorsFailTheTextProbeWithTheirMessage)
{
    agentAnswers([](const QString &) {
        return QList<QByteArray>{R"({"type":"agent_error","message":" model quota exhausted "})"};
    });
    ProbeResult r = text();
    EXPECT_EQ(r.detail, QStringLiteral("agent_error after short text_message: model quota exhausted"));
    // An error after the short text ends the probe, so the oversized one must never have been
    // published.
    EXPECT_EQ(rooms->last()->published.size(), 1);
    expectWrapUp(r);

    agentAnswers([](const QString &t) {
        // Speaking alone is enough of an answer to the short text, as the log line below shows
        // with ack=false and no speech. That carries the probe on to the oversized text, where the
        // error then names the later step.
        return t.size() < 100 ? QList<QByteArray>{R"({"type":"agent_state","state":"Speaking"})"}
                              : QList<QByteArray>{R"({"type":"agent_error"})"};
    });
    r = text();
    EXPECT_EQ(r.detail, QStringLiteral("agent_error after oversized text_message: Voice agent error"));
    EXPECT_TRUE(r.log.contains(QStringLiteral("\nshort ok ack=false speaking=true speech=\n")));
    const QStringList l = lines(r);
    EXPECT_EQ(l.at(l.size() - 3), QStringLiteral("\u2190 agent_error: Voice agent error"));
}

TEST_F(AgentProbes, AcknowledgementsThatNeverTruncateFailAfterTheWait)
{
    agentAnswers([](const QString &t) { return QList<QByteArray>{ack(false, t.size(), t.size())}; });
    const ProbeResult r = text();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, QStringLiteral("No truncating text_message_ack within 15s"));
    // An acknowledgement without truncation does not end the wait, so the line turns up more than
    // once before the time runs out.
    EXPECT_GE(r.log.count(QStringLiteral("\u2190 text_message_ack truncated=false in=1201 out=1201")), 2);

    // Only the short one acknowledged: no legacy pass either.
    agentAnswers(
        [](const QString &t) { return t.size() < 100 ? QList<QByteArray>{ack(false, 40, 40)} : QList<QByteArray>{}; });
    // The oversized text gets silence here too, but this agent has shown that it sends
    // acknowledgements. Its silence is therefore a failure, unlike that of the agent that only
    // speaks.
    EXPECT_EQ(text().detail, QStringLiteral("No truncating text_message_ack within 15s"));
}

TEST_F(AgentProbes, TheTextProbeFailsEarlyWithoutAgentOrDataChannel)
{
    script().arrivals.clear();
    ProbeResult r = text(QStringLiteral("  bad key \n"));
    EXPECT_EQ(r.detail, QStringLiteral("Voice agent did not join within 15s \u2014 bad key"));
    // Unlike the media probe, this one puts the hint in the detail only and writes no line for it.
    EXPECT_FALSE(r.log.contains(QStringLiteral("agent_hint=")));
    EXPECT_TRUE(r.log.contains(QStringLiteral(" remotes=0 agent_ready=false\n")));

    // Present but never ready: the wait ends after the grace.
    script().arrivals = {{0ms, fakeAgent()}};
    script().publishError = QStringLiteral("data channel closed");
    r = text();
    // An agent that is present but never reports ready does not fail the probe by itself: the
    // short text is still tried, and the scripted publish error is what ends the run.
    EXPECT_EQ(r.detail, QStringLiteral("publish short text_message failed: data channel closed"));
    const QStringList l = lines(r);
    EXPECT_TRUE(matches(QStringLiteral("remote_wait_ms=\\d+ remotes=1 agent_ready=false"), l.at(l.size() - 3)));
    // Takes the text after the first equals sign and cuts it at the next space, so
    // "remote_wait_ms=312 remotes=1" gives 312. The lower bound shows that the probe waited for
    // the ready message before it gave up on it.
    EXPECT_GE(l.at(l.size() - 3).section('=', 1).section(' ', 0, 0).toInt(), 290);
}

TEST_F(AgentProbes, TheShortMessageUnansweredEndsWithTheEventsSeen)
{
    agentAnswers([](const QString &) {
        // None of these is an answer: the first is not JSON, the second has the wrong case and the
        // third holds blank speech.
        return QList<QByteArray>{"PONG", R"({"type":"AGENT_READY"})",
                                 "{\"type\":\"agent_speech_committed\",\"text\":\"  \"}"};
    });
    const ProbeResult r = text();
    EXPECT_EQ(r.detail, QStringLiteral("Short text_message got no agent ack/reply within 20s (data path or GPT-Rusk)"));
    const QStringList l = lines(r);
    // Only decoded messages appear, so the bare PONG is missing while AGENT_READY keeps its own
    // spelling. The leading agent_ready is the scripted packet sent before any text.
    EXPECT_EQ(l.at(l.size() - 3), QStringLiteral("events=agent_ready,AGENT_READY,agent_speech_committed"));
}

// ------------------------------------------------------------ person avatar

TEST_F(AgentProbes, AHostedAvatarReadyPassesWithoutLoggingItsToken)
{
    // The avatar probe depends on messages alone, so it must pass with no agent participant in the
    // room.
    script().arrivals.clear();
    script().packets = {
        {100ms, R"({"type":"avatar_ready","mode":"Hosted","livekit_url":" wss://x ","livekit_client_token":"t"})"}};
    ProbeResult r = avatar();
    EXPECT_TRUE(r.ok) << r.detail.toStdString() << "\n" << r.log.toStdString();
    EXPECT_TRUE(matches(QStringLiteral("Person avatar_ready \\(hosted LiveKit credentials, \\d+ ms\\)"), r.detail))
        << r.detail.toStdString();
    const QStringList l = lines(r);
    // Shows the mode lower-cased and the address trimmed, and leaves the token out altogether.
    EXPECT_EQ(l.at(l.size() - 3), QStringLiteral("\u2190 avatar_ready mode=hosted livekit_url=wss://x"));
    EXPECT_TRUE(
        l.contains(QStringLiteral("POST /voice/sessions/start avatar_mode=heygen") + kArrow + QStringLiteral("200")));
    for (const QString &line : l)
        EXPECT_FALSE(line.split(QRegularExpression(QStringLiteral("[^A-Za-z0-9]"))).contains(QStringLiteral("t")))
            << line.toStdString();
    expectWrapUp(r);

    const QJsonObject session = lastBody("POST", "/voice/sessions/start");
    // The exact number of fields makes any addition to or loss from the request show up here.
    EXPECT_EQ(session.size(), 11);
    EXPECT_EQ(session.value("avatar_mode").toString(), QStringLiteral("heygen"));
    EXPECT_EQ(session.value("avatar_sandbox").toBool(false), true);
    EXPECT_EQ(session.value("avatar_id").toString(), QStringLiteral("dd73ea75-1218-4ef3-92ce-606d5f7fbc0a"));
    EXPECT_FALSE(session.contains("backend_model"));
    EXPECT_EQ(lastBody("POST", "/voice/tokens").value("participant_name").toString(),
              QStringLiteral("VELK Diags Person"));

    // A distinctive client token is nowhere either.
    issuedTokens << QStringLiteral("avatar-client-token-9f8e7d");
    script().packets = {
        {100ms,
         R"({"type":"avatar_ready","mode":"hosted","livekit_url":"wss://x","livekit_client_token":"avatar-client-token-9f8e7d"})"}};
    r = avatar();
    EXPECT_TRUE(r.ok);
}

TEST_F(AgentProbes, AvatarReadyWithoutHostedCredentialsFails)
{
    // Each row lacks one of the three things needed: the hosted mode, a token that is not blank
    // after trimming, or an address.
    const QList<QByteArray> packets = {
        R"({"type":"avatar_ready","mode":"custom","livekit_url":"wss://x","livekit_client_token":"t"})",
        R"({"type":"avatar_ready","mode":"hosted","livekit_url":"wss://x","livekit_client_token":"   "})",
        R"({"type":"avatar_ready","mode":"hosted","livekit_client_token":"t"})",
    };
    script().arrivals.clear();
    for (const QByteArray &packet : packets) {
        // The ready and speaking messages come first to show that they neither end the wait nor
        // change the verdict; only the avatar_ready after them does.
        script().packets = {{50ms, R"({"type":"agent_ready"})"},
                            {60ms, R"({"type":"agent_state","state":"speaking"})"},
                            {100ms, packet}};
        const ProbeResult r = avatar();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.detail, QStringLiteral("avatar_ready missing hosted livekit_url / client token"))
            << packet.constData();
    }
}

TEST_F(AgentProbes, AvatarErrorsGetTheirHintAndWinOverReadiness)
{
    script().arrivals.clear();
    // Both messages are due at the same moment and the valid avatar_ready is listed first, yet the
    // error must decide the result.
    script().packets =
        {{100ms, R"({"type":"avatar_ready","mode":"hosted","livekit_url":"wss://x","livekit_client_token":"t"})"},
         {100ms, R"({"type":"agent_error","message":"Failed to call LiveAvatar: proxy said no"})"}};
    const ProbeResult r = avatar();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail,
              QStringLiteral("Failed to call LiveAvatar: proxy said no \u2014 check corp proxy allows "
                             "https://api.liveavatar.test from the bundled gateway process"));
    const QStringList l = lines(r);
    EXPECT_EQ(l.at(l.size() - 3), QStringLiteral("\u2190 agent_error: Failed to call LiveAvatar: proxy said no"));

    struct Case {
        QString error;
        QString mapped;
    };
    const Endpoints e = endpoints();
    // Phrases are found anywhere in the message and in any case. The order of the checks matters:
    // "401 from blue coat" fits two rules and must get the key hint, not the allowlist one. A
    // message that fits none comes back unchanged.
    const QList<Case> cases = {
        {QStringLiteral("gave up AFTER ALL RETRIES"),
         QStringLiteral(
             "gave up AFTER ALL RETRIES \u2014 check corp proxy allows https://api.liveavatar.test from the bundled gateway process")},
        {QStringLiteral("HTTP 401"),
         QStringLiteral(
             "HTTP 401 \u2014 use a LiveAvatar key from app.liveavatar.test (not HeyGen Settings \u2192 API)")},
        {QStringLiteral("401 from blue coat"),
         QStringLiteral(
             "401 from blue coat \u2014 use a LiveAvatar key from app.liveavatar.test (not HeyGen Settings \u2192 API)")},
        {QStringLiteral("Blocked by Blue Coat"),
         QStringLiteral("Blocked by Blue Coat \u2014 IT may need to allowlist wss://signal.avatar.test")},
        {QStringLiteral("Access Denied"),
         QStringLiteral("Access Denied \u2014 IT may need to allowlist wss://signal.avatar.test")},
        {QStringLiteral("something else"), QStringLiteral("something else")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mapPersonAvatarError(c.error, e), c.mapped);
}

TEST_F(AgentProbes, TheAvatarWaitEndsAtItsBoundAndAFailedConnectLeavesAnEmptyRoomLog)
{
    script().arrivals.clear();
    ProbeResult r = avatar();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(matches(QStringLiteral("Timed out waiting for avatar_ready \\((\\d+) ms\\)"), r.detail))
        << r.detail.toStdString();
    // Reads the number between the bracket and the next space, so "(4123 ms)" gives 4123. The time
    // reported has to be that of a full wait, not of an early exit.
    EXPECT_GE(r.detail.section('(', 1).section(' ', 0, 0).toInt(), 4000);
    // Running out of time must still leave the room, and only once.
    EXPECT_EQ(rooms->last()->disconnects, 1);

    script().connect = FakeRoomScript::Connect::Throw;
    script().connectError = QStringLiteral("engine: no route");
    r = avatar();
    EXPECT_EQ(r.detail, QStringLiteral("LiveKit join failed: engine: no route"));
    const QStringList l = lines(r);
    // Nothing was received in a room that was never joined, so the line that otherwise holds the
    // last message is empty. It still takes its place, and the wrap-up follows as usual.
    EXPECT_EQ(l.at(l.size() - 3), QString());
    expectWrapUp(r);

    // If the route were not replaced, the session would start normally and the checks below would
    // test something else, so a failure here ends the test.
    ASSERT_TRUE(
        gateway.setRoute("POST /voice/sessions/start", QJsonObject{{"status", 503}, {"body", "avatar service down"}}));
    script().connect = FakeRoomScript::Connect::Succeed;
    r = avatar();
    // The detail carries only the status, while the reply's body goes to the log, in the line
    // before the wrap-up.
    EXPECT_EQ(r.detail, QStringLiteral("sessions/start HTTP 503"));
    EXPECT_EQ(lines(r).at(lines(r).size() - 3), QStringLiteral("avatar service down"));
}
