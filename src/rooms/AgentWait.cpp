#include "AgentWait.h"

#include "DiagLiveKitClient.h"

namespace velk::DiagLiveKitClient {

QString AgentWait::line() const
{
    return QStringLiteral("remote_wait_ms=%1 remotes=").arg(waitMs) + remotes.join(QLatin1Char(','));
}

QCoro::Task<AgentWait> waitForAgent(rtc::Room *room, RoomProbeTimings timings)
{
    QElapsedTimer clock;
    clock.start();
    const qint64 deadline = timings.scaled(kAgentWait).count();
    AgentWait wait;
    wait.joined = !room->remoteParticipants().isEmpty();
    // The deadline is looked at before the room: a join during the last pause is a miss.
    while (!wait.joined && clock.elapsed() < deadline) {
        co_await pollPause(timings);
        if (clock.elapsed() >= deadline)
            break;
        wait.joined = !room->remoteParticipants().isEmpty();
    }
    wait.waitMs = elapsedMs(clock);
    wait.remotes = room->remoteParticipants().keys();
    co_return wait;
}

QString agentMissingDetail(const QString &agentFailureHint)
{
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
