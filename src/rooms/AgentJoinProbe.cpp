// The agent join: a client joins first, starts a voice session, and the voice
// agent must appear in the room within 15 s.
#include "AgentWait.h"
#include "DiagLiveKitClient.h"
#include "RoomGateway.h"

namespace velk::DiagLiveKitClient {

namespace {

const QString kModel = QStringLiteral("gpt-realtime");
const QString kInstructions = QStringLiteral("You are VELK Diags. Reply briefly.");

QCoro::Task<RoomTaskResult> joinAndAwaitAgent(RoomProbeSetup setup, RoomCredentials credentials, QString baseURL,
                                              QString roomName, QString agentFailureHint)
{
    ParkedRoom room(setup.rooms->createRoom(), setup.parking);
    const ConnectOutcome connected = co_await connectBounded(room.get(), credentials.livekitURL, credentials.token,
                                                             connectOptions(), setup.timings);
    if (!connected.ok) {
        co_return RoomTaskResult{false, QStringLiteral("LiveKit join failed: ") + connected.error,
                                 QStringLiteral("Room.connect failed: ") + connected.error};
    }
    QStringList lines{QStringLiteral("Room.connect ok state=") + stateText(room->connectionState())};

    const SessionStart session = co_await startVoiceSession(baseURL, voiceSession(roomName, kModel, kInstructions), QString());
    lines << session.lines;
    if (session.error) {
        co_await disconnectBounded(room.get(), setup.timings);
        co_return RoomTaskResult{false, *session.error, joinLog(lines)};
    }

    const AgentWait wait = co_await waitForAgent(room.get(), setup.timings);
    lines << wait.line();
    co_await disconnectBounded(room.get(), setup.timings);
    if (!wait.joined)
        co_return agentMissing(lines, agentFailureHint);
    co_return RoomTaskResult{true, QStringLiteral("Agent joined %1 (%2 ms)").arg(roomName).arg(wait.waitMs), joinLog(lines)};
}

} // namespace

QCoro::Task<ProbeResult> agentJoinRoundTrip(RoomProbeSetup setup, QString baseURL, QString agentFailureHint)
{
    const RoomNames names = RoomNames::fresh(QStringLiteral("diags-agent-"), QStringLiteral("VELK Diags AgentJoin"));
    QElapsedTimer started;
    started.start();

    const CredentialStep step = co_await requestRoomAndToken(baseURL, names);
    if (!step.credentials)
        co_return step.asProbeFailure();

    const RoomTaskResult room = co_await joinAndAwaitAgent(setup, *step.credentials, baseURL, names.room, agentFailureHint);
    co_return finishRoundTrip(step.lines, room, setup, baseURL, names.room, started);
}

} // namespace velk::DiagLiveKitClient
