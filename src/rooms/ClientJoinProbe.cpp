// The plain join: a room and token from the gateway, one connect, a leave.
#include "DiagLiveKitClient.h"
#include "RoomGateway.h"
#include "common/Redact.h"

namespace velk::DiagLiveKitClient {

namespace {

const QString kLocalNetworkHint = QStringLiteral(" \u2014 if macOS asked for Local Network access, allow VELK Diags and re-run");
const QString kJoinQueuedLine = QStringLiteral("DELETE /voice/rooms queued (non-blocking; empty_timeout cleans up if needed)");

QCoro::Task<RoomTaskResult> joinAndLeave(RoomProbeSetup setup, RoomCredentials credentials, QString roomName)
{
    ParkedRoom room(setup.rooms->createRoom(), setup.parking);
    QElapsedTimer clock;
    clock.start();
    const ConnectOutcome connected = co_await connectBounded(room.get(), credentials.livekitURL, credentials.token,
                                                             connectOptions(), setup.timings);
    if (connected.timedOut) {
        const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(kConnectBound).count();
        co_return RoomTaskResult{false, connected.error + kLocalNetworkHint, QStringLiteral("timeout after %1s").arg(seconds)};
    }
    if (!connected.ok) {
        co_return RoomTaskResult{false, QStringLiteral("LiveKit join failed: ") + connected.error,
                                 QStringLiteral("Room.connect failed: ") + connected.error};
    }
    const qint64 connectMs = elapsedMs(clock);
    const QString state = stateText(room->connectionState());
    QString roomLog = QStringLiteral("connected state=") + state + QStringLiteral(" room.name=")
        + room->name().value_or(QStringLiteral("(nil)")) + QStringLiteral(" connect_ms=%1").arg(connectMs);
    // The second reading decides; the first is the one printed.
    const bool joined = room->connectionState() == rtc::ConnectionState::Connected;
    const qint64 disconnectMs = co_await disconnectBounded(room.get(), setup.timings);
    roomLog += QStringLiteral("\ndisconnect_ms=%1").arg(disconnectMs);
    if (!joined)
        co_return RoomTaskResult{false, QStringLiteral("Join finished but state=") + state, roomLog};
    co_return RoomTaskResult{true, QStringLiteral("Joined %1 via %2 (%3 ms)").arg(roomName, kRoomClientName).arg(connectMs),
                             roomLog};
}

} // namespace

QCoro::Task<ProbeResult> clientJoinRoundTrip(RoomProbeSetup setup, QString baseURL)
{
    const RoomNames names = RoomNames::fresh(QStringLiteral("diags-join-"), QStringLiteral("VELK Diags Join"));
    QElapsedTimer started;
    started.start();

    const CredentialStep step = co_await requestRoomAndToken(baseURL, names);
    if (!step.credentials)
        co_return step.asProbeFailure();
    QStringList log = step.lines;
    log << QStringLiteral("Room.connect(") + redactSecrets(step.credentials->livekitURL) + QStringLiteral(")\u2026");

    const RoomTaskResult room = co_await joinAndLeave(setup, *step.credentials, names.room);
    co_return finishRoundTrip(log, room, setup, baseURL, names.room, started, kJoinQueuedLine);
}

} // namespace velk::DiagLiveKitClient
