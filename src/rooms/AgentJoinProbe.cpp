// The agent join: a client joins first, starts a voice session, and the voice
// agent must appear in the room within 15 s.
#include "AgentWait.h"
#include "DiagLiveKitClient.h"
#include "RoomRoundTrip.h"

namespace velk::DiagLiveKitClient {

namespace {

const QString kModel = QStringLiteral("gpt-realtime");
const QString kInstructions = QStringLiteral("You are VELK Diags. Reply briefly.");

// Takes every argument by value: a coroutine keeps these copies in its own frame, so they stay
// valid across the awaits after the lambda in agentJoinRoundTrip has returned.
QCoro::Task<RoomTaskResult> joinAndAwaitAgent(RoomProbeSetup setup, RoomCredentials credentials, QString baseURL,
                                              QString roomName, QString agentFailureHint)
{
    ParkedRoom room(setup.rooms->createRoom(), setup.parking);
    AgentSession session{voiceSession(roomName, kModel, kInstructions), QString()};
    AgentMeeting meeting = co_await joinAndMeetAgent(room.get(), setup.timings, baseURL, std::move(credentials),
                                                     std::move(session));
    // When this is set, the connect or the session start failed, meeting.wait holds only its
    // defaults, and a room that had connected has already been left.
    if (meeting.ended)
        co_return *meeting.ended;
    QStringList lines = meeting.lines;
    lines << meeting.wait.line();
    // Leaves before judging, so a missing agent and a joined one both end with the room
    // disconnected; the verdict needs only the values copied into the meeting.
    co_await disconnectBounded(room.get(), setup.timings);
    if (!meeting.wait.joined)
        co_return agentMissing(lines, agentFailureHint);
    co_return RoomTaskResult{true, QStringLiteral("Agent joined %1 (%2 ms)").arg(roomName).arg(meeting.wait.waitMs),
                             joinLog(lines)};
}

} // namespace

QCoro::Task<ProbeResult> agentJoinRoundTrip(RoomProbeSetup setup, QString baseURL, QString agentFailureHint)
{
    RoundTripPlan plan{QStringLiteral("diags-agent-"), QStringLiteral("VELK Diags AgentJoin")};
    // Not a coroutine itself: it only hands back the task of joinAndAwaitAgent, so no suspended
    // frame refers to these captures.
    RoomTask task = [setup, baseURL, agentFailureHint](RoomCredentials credentials, QString roomName) {
        return joinAndAwaitAgent(setup, std::move(credentials), baseURL, std::move(roomName), agentFailureHint);
    };
    co_return co_await roundTrip(setup, baseURL, std::move(plan), std::move(task));
}

} // namespace velk::DiagLiveKitClient
