/*
 * Brings a client into a room, starts the voice session and polls until the agent is there.
 * joinAndMeetAgent runs these steps in order and stops at the first failure, leaving a finished
 * result in the meeting's ended field; otherwise waitForAgent fills in the wait, and the caller
 * judges it. agentMissing builds the failure result for a wait that ran out.
 */
#include "AgentWait.h"

#include "DiagLiveKitClient.h"

namespace velk::DiagLiveKitClient {

QString AgentWait::line() const
{
    return QStringLiteral("remote_wait_ms=%1 remotes=").arg(waitMs) + remotes.join(QLatin1Char(','));
}

namespace {

bool agentPresent(rtc::Room *room, const AgentAdmission &admits, const QElapsedTimer &clock)
{
    // The room is checked first, so the admission is asked only once somebody is there. An empty
    // one has to be skipped, as calling an empty std::function throws.
    return !room->remoteParticipants().isEmpty() && (!admits || admits(elapsedMs(clock)));
}

} // namespace

QCoro::Task<AgentWait> waitForAgent(rtc::Room *room, RoomProbeTimings timings, AgentAdmission admits)
{
    QElapsedTimer clock;
    clock.start();
    const qint64 deadline = timings.scaled(kAgentWait).count();
    AgentWait wait;
    // Looks once before any pause, so an agent that is already present costs no polling interval.
    wait.joined = agentPresent(room, admits, clock);
    // The deadline is looked at before the room: a join during the last pause is a miss.
    while (!wait.joined && clock.elapsed() < deadline) {
        co_await pollPause(timings);
        if (clock.elapsed() >= deadline)
            break;
        wait.joined = agentPresent(room, admits, clock);
    }
    wait.waitMs = elapsedMs(clock);
    // Read whether or not the wait succeeded, so the list can also name a participant whom the
    // admission turned down.
    wait.remotes = room->remoteParticipants().keys();
    co_return wait;
}

QCoro::Task<AgentMeeting> joinAndMeetAgent(rtc::Room *room, RoomProbeTimings timings, QString baseURL,
                                           RoomCredentials credentials, AgentSession session, AgentAdmission admits)
{
    AgentMeeting meeting;
    const ConnectOutcome connected = co_await connectBounded(room, credentials.livekitURL, credentials.token,
                                                             connectOptions(session.withMedia), timings);
    if (!connected.ok) {
        meeting.ended = RoomTaskResult{false, QStringLiteral("LiveKit join failed: ") + connected.error,
                                       QStringLiteral("Room.connect failed: ") + connected.error};
        co_return meeting;
    }
    meeting.lines << QStringLiteral("Room.connect ok state=") + stateText(room->connectionState());

    const SessionStart started = co_await startVoiceSession(baseURL, session.start, session.label);
    // Added before the error check, so the log of a failed start still shows the session's lines.
    meeting.lines << started.lines;
    if (started.error) {
        // The connect succeeded and callers return at once when ended is set, so the room has to
        // be left here.
        co_await disconnectBounded(room, timings);
        meeting.ended = RoomTaskResult{false, *started.error, joinLog(meeting.lines)};
        co_return meeting;
    }

    meeting.wait = co_await waitForAgent(room, timings, std::move(admits));
    co_return meeting;
}

QString agentMissingDetail(const QString &agentFailureHint)
{
    // Names the unscaled bound, so the text says 15s even when the timings scale the actual wait.
    QString detail = QStringLiteral("Voice agent did not join within %1s")
                         .arg(std::chrono::duration_cast<std::chrono::seconds>(kAgentWait).count());
    const QString hint = agentFailureHint.trimmed();
    if (!hint.isEmpty())
        detail += QStringLiteral(" \u2014 ") + hint;
    return detail;
}

RoomTaskResult agentMissing(QStringList roomLines, const QString &agentFailureHint)
{
    const QString hint = agentFailureHint.trimmed();
    if (!hint.isEmpty())
        roomLines << QStringLiteral("agent_hint=") + hint;
    return RoomTaskResult{false, agentMissingDetail(agentFailureHint), joinLog(roomLines)};
}

} // namespace velk::DiagLiveKitClient
