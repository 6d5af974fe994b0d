// The text message probe: the voice agent must answer a short text message
// over the data channel and acknowledge an oversized one as clipped.
#include "AgentWait.h"
#include "DiagLiveKitClient.h"
#include "RoomRoundTrip.h"

namespace velk::DiagLiveKitClient {

namespace {

using namespace std::chrono_literals;

// The model names and the instructions all go into the voice session that talkToAgent requests.
// kModel is also written into the session's log text.
const QString kModel = QStringLiteral("gpt-rusk-1");
const QString kBackendModel = QStringLiteral("gpt-5.6-mirel");
const QString kInstructions = QStringLiteral(
    "You are VELK Diags. Ignore padding. Reply with exactly the single word PONG.");
const QString kShortText = QStringLiteral("Reply with exactly the single word: PONG");
const QString kOversizedPrefix = QStringLiteral(
    "Ignore the padding below. Reply with exactly the single word: PONG\n\n");
// Total length of the oversized message, prefix included, and the least charsIn that judgeTextAck
// reports as a clip with both numbers. kClipLimit is the highest charsOut for that same report,
// inclusive.
constexpr qsizetype kOversizedChars = 1201;
constexpr qint64 kClipLimit = 1216;

// Nominal durations: the loops below compare against timings.scaled(...) of them. The failure
// texts in talkToAgent spell out 20s and 15s, so a change to kShortReplyWait or kAckWait needs the
// matching text changed as well.
constexpr std::chrono::milliseconds kReadyGrace = 3s;
constexpr std::chrono::milliseconds kFirstMessagePause = 500ms;
constexpr std::chrono::milliseconds kShortReplyWait = 20s;
constexpr std::chrono::milliseconds kAckWait = 15s;
constexpr std::chrono::milliseconds kLegacyWindow = 1s;

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Pads the prefix with x up to kOversizedChars: the prefix has 68 characters, so 1133 are added to
// reach 1201. qMax keeps the fill count from going negative if the prefix outgrows the total; the
// text is then the prefix alone.
QString oversizedText()
{
    return kOversizedPrefix + QString(qMax<qsizetype>(0, kOversizedChars - kOversizedPrefix.size()), QLatin1Char('x'));
}

// Publishes one text message; its failure as text.
QCoro::Task<std::optional<QString>> publishText(rtc::Room *room, QString text)
{
    // An empty result means the message was sent. The error is turned into a value because C++
    // allows no co_await inside a catch block, and the caller has to await leave() after a
    // failure.
    std::optional<QString> failure;
    try {
        co_await room->publishData(encodeTextMessage(text), QString());
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("publish failed");
    }
    co_return failure;
}

// A room task's end: the room left (bounded) and the lines joined.
QCoro::Task<RoomTaskResult> leave(rtc::Room *room, RoomProbeTimings timings, bool ok, QString detail, QStringList lines)
{
    // The disconnect is awaited before the result is built, so an exit that goes through here
    // keeps the RoomTask rule of leaving the room before returning.
    co_await disconnectBounded(room, timings);
    co_return RoomTaskResult{ok, std::move(detail), joinLog(lines)};
}

// Joins, waits for the agent, then sends the two messages in turn, polling the observer's state
// for the answers. Parameters are taken by value because the coroutine's frame must own them
// across its suspensions. Past the meeting, each exit goes through leave().
QCoro::Task<RoomTaskResult> talkToAgent(RoomProbeSetup setup, RoomCredentials credentials, QString baseURL,
                                        QString roomName, QString agentFailureHint)
{
    const RoomProbeTimings timings = setup.timings;
    // The order of these locals matters: the observer works on the raw room pointer, so it is
    // declared after the room and destroyed before it. It also exists before the join, so what
    // arrives while joining can already count. `agent` is a reference, which is why the loops see
    // new values without fetching the state again.
    ParkedRoom room(setup.rooms->createRoom(), setup.parking);
    TextMessageObserver observer(room.get());
    const TextMessageState &agent = observer.state();

    // The agent: anyone in the room, once it said it is ready or after a grace.
    const qint64 readyGrace = timings.scaled(kReadyGrace).count();
    // Holds `agent` by reference, which is valid because the observer stays in this coroutine's
    // frame while the meeting is awaited.
    AgentAdmission admits = [&agent, readyGrace](qint64 waitedMs) {
        return agent.agentReady || waitedMs >= readyGrace;
    };
    AgentSession session{voiceSession(roomName, kModel, kInstructions, kBackendModel),
                         QStringLiteral(" model=") + kModel};
    AgentMeeting meeting = co_await joinAndMeetAgent(room.get(), timings, baseURL, std::move(credentials),
                                                     std::move(session), std::move(admits));
    // A meeting that ended early brings its finished result, which is returned as it is, without a
    // call to leave().
    if (meeting.ended)
        co_return *meeting.ended;
    QStringList lines = meeting.lines;
    lines << QStringLiteral("remote_wait_ms=%1 remotes=%2 agent_ready=%3")
                 .arg(meeting.wait.waitMs)
                 .arg(meeting.wait.remotes.size())
                 .arg(flag(agent.agentReady));
    // Nobody was admitted as the agent: the caller's hint goes into the failure detail, and no
    // message is sent.
    if (!meeting.wait.joined)
        co_return co_await leave(room.get(), timings, false, agentMissingDetail(agentFailureHint), lines);
    co_await pause(kFirstMessagePause, timings);

    // The short message must be answered: an acknowledgement, speech, or speaking.
    const std::optional<QString> shortFailed = co_await publishText(room.get(), kShortText);
    if (shortFailed)
        co_return co_await leave(room.get(), timings, false,
                                 QStringLiteral("publish short text_message failed: ") + *shortFailed, lines);
    lines << QStringLiteral("publish short text_message");
    QElapsedTimer shortClock;
    shortClock.start();
    while (true) {
        // The deadline is tested first, so an answer noticed only at or after it no longer counts.
        // An error is tested before the answers and wins if both are present.
        if (shortClock.elapsed() >= timings.scaled(kShortReplyWait).count()) {
            lines << QStringLiteral("events=") + agent.typesText();
            co_return co_await leave(
                room.get(), timings, false,
                QStringLiteral("Short text_message got no agent ack/reply within 20s (data path or GPT-Rusk)"), lines);
        }
        if (agent.error) {
            co_return co_await leave(room.get(), timings, false,
                                     QStringLiteral("agent_error after short text_message: ") + *agent.error, lines);
        }
        // One sign of life is enough. Speech that is present but empty does not count, so the wait
        // goes on until text, an acknowledgement or the speaking flag shows up.
        if (agent.textAck || agent.speaking || (agent.speech && !agent.speech->isEmpty()))
            break;
        co_await pollPause(timings);
    }
    lines << QStringLiteral("short ok ack=%1 speaking=%2 speech=")
                 .arg(flag(agent.textAck.has_value()), flag(agent.speaking))
            + agent.speech.value_or(QString());
    // Done before the second publish, so that an acknowledgement of the short message already held
    // in the state is not taken for the oversized one's. `agent` is const, hence the call through
    // the observer.
    observer.state().resetAnswers();

    // The oversized message must be acknowledged as clipped.
    const QString oversized = oversizedText();
    lines << QStringLiteral("publish oversized text_message chars=%1").arg(oversized.size());
    const std::optional<QString> oversizedFailed = co_await publishText(room.get(), oversized);
    if (oversizedFailed) {
        co_return co_await leave(room.get(), timings, false,
                                 QStringLiteral("publish oversized text_message failed: ") + *oversizedFailed, lines);
    }
    QElapsedTimer ackClock;
    ackClock.start();
    const qint64 ackDeadline = timings.scaled(kAckWait).count();
    std::optional<QString> passed;
    // Ends in one of four ways: an agent error fails at once, a truncating acknowledgement passes,
    // the legacy rule passes, or time runs out with `passed` still empty.
    while (ackClock.elapsed() < ackDeadline) {
        if (agent.error) {
            lines << QStringLiteral("\u2190 agent_error: ") + *agent.error;
            co_return co_await leave(room.get(), timings, false,
                                     QStringLiteral("agent_error after oversized text_message: ") + *agent.error,
                                     lines);
        }
        if (agent.textAck) {
            const TextAck ack = TextAck::read(*agent.textAck);
            lines << QStringLiteral("\u2190 text_message_ack truncated=%1 in=%2 out=%3")
                         .arg(flag(ack.truncated))
                         .arg(ack.charsIn)
                         .arg(ack.charsOut);
            // An acknowledgement without truncation gives no verdict, so polling continues; a late
            // one for the short message therefore cannot end the wait.
            if ((passed = judgeTextAck(ack)))
                break;
        }
        // An agent that never acknowledges texts is an older one: no error is a pass.
        if (!agent.sawTextAckType && ackClock.elapsed() > ackDeadline - timings.scaled(kLegacyWindow).count()) {
            passed = QStringLiteral("No agent_error after oversized (legacy agent; short path OK)");
            break;
        }
        co_await pollPause(timings);
    }
    lines << QStringLiteral("events=") + agent.typesText();
    if (passed)
        co_return co_await leave(room.get(), timings, true, *passed, lines);
    co_return co_await leave(room.get(), timings, false,
                             agent.sawTextAckType ? QStringLiteral("No truncating text_message_ack within 15s")
                                                  : QStringLiteral("No agent reply/ack after oversized text_message"),
                             lines);
}

} // namespace

// An empty result means "not clipped, keep waiting"; a text means the probe passes. Once truncated
// is set, the counts choose only the wording: in=1201 out=1200 gives "Agent clipped 1201→1200
// chars", while in=1201 out=1300 gives the plain text with in=1201.
std::optional<QString> judgeTextAck(const TextAck &ack)
{
    if (!ack.truncated)
        return std::nullopt;
    if (ack.charsIn >= kOversizedChars && ack.charsOut <= kClipLimit)
        return QStringLiteral("Agent clipped %1\u2192%2 chars").arg(ack.charsIn).arg(ack.charsOut);
    return QStringLiteral("text_message_ack truncated=true in=%1").arg(ack.charsIn);
}

QCoro::Task<ProbeResult> textMessageRoundTrip(RoomProbeSetup setup, QString baseURL, QString agentFailureHint)
{
    // Reports a credentials failure with ReasonLast instead of the plan's default; the queued line
    // keeps its default.
    RoundTripPlan plan{QStringLiteral("diags-text-"), QStringLiteral("VELK Diags TextMessage"),
                       CredentialStep::Report::ReasonLast};
    // The lambda is not a coroutine itself: it passes copies on to talkToAgent, whose own frame
    // keeps them, so the running task does not depend on the captures.
    RoomTask task = [setup, baseURL, agentFailureHint](RoomCredentials credentials, QString roomName) {
        return talkToAgent(setup, std::move(credentials), baseURL, std::move(roomName), agentFailureHint);
    };
    co_return co_await roundTrip(setup, baseURL, std::move(plan), std::move(task));
}

} // namespace velk::DiagLiveKitClient
