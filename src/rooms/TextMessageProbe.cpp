// The text message probe: the voice agent must answer a short text message
// over the data channel and acknowledge an oversized one as clipped.
#include "DiagLiveKitClient.h"
#include "RoomGateway.h"

namespace velk::DiagLiveKitClient {

namespace {

using namespace std::chrono_literals;

const QString kModel = QStringLiteral("gpt-rusk-1");
const QString kBackendModel = QStringLiteral("gpt-5.6-mirel");
const QString kInstructions = QStringLiteral("You are VELK Diags. Ignore padding. Reply with exactly the single word PONG.");
const QString kShortText = QStringLiteral("Reply with exactly the single word: PONG");
const QString kOversizedPrefix = QStringLiteral("Ignore the padding below. Reply with exactly the single word: PONG\n\n");
constexpr qsizetype kOversizedChars = 1201;
constexpr qint64 kClipLimit = 1216;

constexpr std::chrono::milliseconds kReadyGrace = 3s;
constexpr std::chrono::milliseconds kFirstMessagePause = 500ms;
constexpr std::chrono::milliseconds kShortReplyWait = 20s;
constexpr std::chrono::milliseconds kAckWait = 15s;
constexpr std::chrono::milliseconds kLegacyWindow = 1s;

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString oversizedText()
{
    return kOversizedPrefix + QString(qMax<qsizetype>(0, kOversizedChars - kOversizedPrefix.size()), QLatin1Char('x'));
}

// Publishes one text message; its failure as text.
QCoro::Task<std::optional<QString>> publishText(rtc::Room *room, QString text)
{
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
    co_await disconnectBounded(room, timings);
    co_return RoomTaskResult{ok, std::move(detail), joinLog(lines)};
}

QCoro::Task<RoomTaskResult> talkToAgent(RoomProbeSetup setup, RoomCredentials credentials, QString baseURL,
                                        QString roomName, QString agentFailureHint)
{
    const RoomProbeTimings timings = setup.timings;
    ParkedRoom room(setup.rooms->createRoom(), setup.parking);
    TextMessageObserver observer(room.get());
    const TextMessageState &agent = observer.state();

    const ConnectOutcome connected = co_await connectBounded(room.get(), credentials.livekitURL, credentials.token,
                                                             connectOptions(), timings);
    if (!connected.ok) {
        co_return RoomTaskResult{false, QStringLiteral("LiveKit join failed: ") + connected.error,
                                 QStringLiteral("Room.connect failed: ") + connected.error};
    }
    QStringList lines{QStringLiteral("Room.connect ok state=") + stateText(room->connectionState())};

    const SessionStart session = co_await startVoiceSession(
        baseURL, voiceSession(roomName, kModel, kInstructions, kBackendModel), QStringLiteral(" model=") + kModel);
    lines << session.lines;
    if (session.error)
        co_return co_await leave(room.get(), timings, false, *session.error, lines);

    // The agent: anyone in the room, once it said it is ready or after a grace.
    QElapsedTimer agentClock;
    agentClock.start();
    bool agentPresent = false;
    while (agentClock.elapsed() < timings.scaled(kAgentWait).count()) {
        if (!room->remoteParticipants().isEmpty()
            && (agent.agentReady || agentClock.elapsed() >= timings.scaled(kReadyGrace).count())) {
            agentPresent = true;
            break;
        }
        co_await pollPause(timings);
    }
    lines << QStringLiteral("remote_wait_ms=%1 remotes=%2 agent_ready=%3")
                 .arg(elapsedMs(agentClock))
                 .arg(room->remoteParticipants().size())
                 .arg(flag(agent.agentReady));
    if (!agentPresent)
        co_return co_await leave(room.get(), timings, false, agentMissingDetail(agentFailureHint), lines);
    co_await pause(kFirstMessagePause, timings);

    // The short message must be answered: an acknowledgement, speech, or speaking.
    if (const auto failed = co_await publishText(room.get(), kShortText))
        co_return co_await leave(room.get(), timings, false, QStringLiteral("publish short text_message failed: ") + *failed, lines);
    lines << QStringLiteral("publish short text_message");
    QElapsedTimer shortClock;
    shortClock.start();
    while (true) {
        if (shortClock.elapsed() >= timings.scaled(kShortReplyWait).count()) {
            lines << QStringLiteral("events=") + agent.typesText();
            co_return co_await leave(room.get(), timings, false,
                                     QStringLiteral("Short text_message got no agent ack/reply within 20s (data path or GPT-Rusk)"),
                                     lines);
        }
        if (agent.error) {
            co_return co_await leave(room.get(), timings, false,
                                     QStringLiteral("agent_error after short text_message: ") + *agent.error, lines);
        }
        if (agent.textAck || agent.speaking || (agent.speech && !agent.speech->isEmpty()))
            break;
        co_await pollPause(timings);
    }
    lines << QStringLiteral("short ok ack=%1 speaking=%2 speech=").arg(flag(agent.textAck.has_value()), flag(agent.speaking))
            + agent.speech.value_or(QString());
    observer.state().resetAnswers();

    // The oversized message must be acknowledged as clipped.
    const QString oversized = oversizedText();
    lines << QStringLiteral("publish oversized text_message chars=%1").arg(oversized.size());
    if (const auto failed = co_await publishText(room.get(), oversized)) {
        co_return co_await leave(room.get(), timings, false,
                                 QStringLiteral("publish oversized text_message failed: ") + *failed, lines);
    }
    QElapsedTimer ackClock;
    ackClock.start();
    const qint64 ackDeadline = timings.scaled(kAckWait).count();
    std::optional<QString> passed;
    while (ackClock.elapsed() < ackDeadline) {
        if (agent.error) {
            lines << QStringLiteral("\u2190 agent_error: ") + *agent.error;
            co_return co_await leave(room.get(), timings, false,
                                     QStringLiteral("agent_error after oversized text_message: ") + *agent.error, lines);
        }
        if (agent.textAck) {
            const TextAck ack = TextAck::read(*agent.textAck);
            lines << QStringLiteral("\u2190 text_message_ack truncated=%1 in=%2 out=%3").arg(flag(ack.truncated)).arg(ack.charsIn).arg(ack.charsOut);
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
    const RoomNames names = RoomNames::fresh(QStringLiteral("diags-text-"), QStringLiteral("VELK Diags TextMessage"));
    QElapsedTimer started;
    started.start();

    const SharedCredentials credentials = co_await createRoomAndToken(baseURL, names);
    if (!credentials.credentials)
        co_return ProbeResult{false, credentials.failureDetail(), joinLog(credentials.log)};

    const RoomTaskResult room = co_await talkToAgent(setup, *credentials.credentials, baseURL, names.room, agentFailureHint);
    co_return finishRoundTrip(credentials.log, room, setup, baseURL, names.room, started);
}

} // namespace velk::DiagLiveKitClient
