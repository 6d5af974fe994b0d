// The plain join: a room and token from the gateway, one connect, a leave.
#include "DiagLiveKitClient.h"
#include "RoomRoundTrip.h"
#include "common/Redact.h"

namespace velk::DiagLiveKitClient {

namespace {

const QString kLocalNetworkHint = QStringLiteral(
    " \u2014 if macOS asked for Local Network access, allow VELK Diags and re-run");
const QString kJoinQueuedLine = QStringLiteral(
    "DELETE /voice/rooms queued (non-blocking; empty_timeout cleans up if needed)");

// The room log opens with the connect's announcement.
QCoro::Task<RoomTaskResult> joinAndLeave(RoomProbeSetup setup, RoomCredentials credentials, QString roomName)
{
    // The log becomes part of the returned result, hence the redaction of the URL.
    QStringList roomLog{QStringLiteral("Room.connect(") + redactSecrets(credentials.livekitURL)
                        + QStringLiteral(")\u2026")};
    // Held in the coroutine's frame, so the room outlives each await below and is released on
    // whichever return is taken.
    ParkedRoom room(setup.rooms->createRoom(), setup.parking);
    QElapsedTimer clock;
    // Started after the room is created, so connect_ms leaves out the cost of creating it.
    clock.start();
    const ConnectOutcome connected = co_await connectBounded(room.get(), credentials.livekitURL, credentials.token,
                                                             connectOptions(), setup.timings);
    // Checked ahead of the general failure so that a timeout gets its own log line and the Local
    // Network hint, which other connect errors do not carry.
    if (connected.timedOut) {
        // The logged figure is the nominal bound, not a measured time or one scaled by the
        // timings.
        const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(kConnectBound).count();
        roomLog << QStringLiteral("timeout after %1s").arg(seconds);
        co_return RoomTaskResult{false, connected.error + kLocalNetworkHint, joinLog(roomLog)};
    }
    if (!connected.ok) {
        roomLog << QStringLiteral("Room.connect failed: ") + connected.error;
        co_return RoomTaskResult{false, QStringLiteral("LiveKit join failed: ") + connected.error, joinLog(roomLog)};
    }
    // Taken before the leave, so the time in the log and in the detail covers the connect alone;
    // the leave is timed separately.
    const qint64 connectMs = elapsedMs(clock);
    // Both readings of the state must come before the disconnect, after which it would no longer
    // tell how the join ended.
    const QString state = stateText(room->connectionState());
    roomLog << QStringLiteral("connected state=") + state + QStringLiteral(" room.name=")
            + room->name().value_or(QStringLiteral("(nil)")) + QStringLiteral(" connect_ms=%1").arg(connectMs);
    // The second reading decides; the first is the one printed.
    const bool joined = room->connectionState() == rtc::ConnectionState::Connected;
    const qint64 disconnectMs = co_await disconnectBounded(room.get(), setup.timings);
    roomLog << QStringLiteral("disconnect_ms=%1").arg(disconnectMs);
    // A connect that reports ok is not enough to pass: in any state other than Connected the probe
    // fails, though the room has been left and disconnect_ms logged just the same.
    if (!joined)
        co_return RoomTaskResult{false, QStringLiteral("Join finished but state=") + state, joinLog(roomLog)};
    co_return RoomTaskResult{true,
                             QStringLiteral("Joined %1 via %2 (%3 ms)").arg(roomName, kRoomClientName).arg(connectMs),
                             joinLog(roomLog)};
}

} // namespace

QCoro::Task<ProbeResult> clientJoinRoundTrip(RoomProbeSetup setup, QString baseURL)
{
    RoundTripPlan plan{QStringLiteral("diags-join-"), QStringLiteral("VELK Diags Join")};
    plan.queuedLine = kJoinQueuedLine;
    // Copies the setup into the task, so the task does not depend on this function's parameter.
    RoomTask task = [setup](RoomCredentials credentials, QString roomName) {
        return joinAndLeave(setup, std::move(credentials), std::move(roomName));
    };
    co_return co_await roundTrip(setup, baseURL, std::move(plan), std::move(task));
}

} // namespace velk::DiagLiveKitClient
