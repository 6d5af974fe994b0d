// The person avatar start: the voice agent must bring up a sandbox avatar and
// report it ready with hosted room credentials.
#include "DiagLiveKitClient.h"
#include "RoomRoundTrip.h"

namespace velk::DiagLiveKitClient {

namespace {

using namespace std::chrono_literals;

// Counted from the end of the session start, not from the join, and scaled like the other bounds.
constexpr std::chrono::milliseconds kAvatarWait = 40s;
const QString kModel = QStringLiteral("gpt-realtime");
const QString kInstructions = QStringLiteral("You are VELK Diags. Reply briefly.");
const QString kAvatarMode = QStringLiteral("heygen");
const QString kSandboxAvatarId = QStringLiteral("dd73ea75-1218-4ef3-92ce-606d5f7fbc0a");

voiceRooms::VoiceSessionStart avatarSession(const QString &roomName)
{
    // Starts from the plain voice session and adds only the avatar, so the model and the
    // instructions are set the same way as for the other agent probes.
    voiceRooms::VoiceSessionStart start = voiceSession(roomName, kModel, kInstructions);
    start.avatar = voiceRooms::VoiceSessionStart::Avatar{kAvatarMode, true, kSandboxAvatarId};
    return start;
}

// Joins the room, asks the gateway for an avatar session, then polls what the observer has
// recorded until an error, a ready report or the time limit ends the wait. Once joined, each way
// out leaves the room before it returns.
QCoro::Task<RoomTaskResult> awaitAvatar(RoomProbeSetup setup, RoomCredentials credentials, QString baseURL,
                                        QString roomName)
{
    const RoomProbeTimings timings = setup.timings;
    // Must stay above the observer: locals are destroyed in reverse order, so the observer goes
    // before the room is handed to the parking.
    ParkedRoom room(setup.rooms->createRoom(), setup.parking);
    PersonAvatarObserver observer(room.get());
    // A reference, not a copy. The loop below relies on seeing what the observer stores while this
    // coroutine is suspended in its pauses.
    const PersonAvatarState &agent = observer.state();

    // The default options neither subscribe to tracks nor open the microphone, since this probe
    // judges only the agent's reports. The observer is attached before the connect, so it is
    // already in place when the agent arrives.
    const ConnectOutcome connected = co_await connectBounded(room.get(), credentials.livekitURL, credentials.token,
                                                             connectOptions(), timings);
    // No disconnect is needed without a join; the ParkedRoom destructor still hands the room over.
    if (!connected.ok)
        co_return RoomTaskResult{false, QStringLiteral("LiveKit join failed: ") + connected.error, QString()};
    QStringList lines{QStringLiteral("Room.connect ok state=") + stateText(room->connectionState())};

    const SessionStart session = co_await startVoiceSession(baseURL, avatarSession(roomName),
                                                            QStringLiteral(" avatar_mode=") + kAvatarMode);
    // Added before the error check, so the log of a refused start still shows the gateway's reply.
    lines << session.lines;
    if (session.error) {
        co_await disconnectBounded(room.get(), timings);
        co_return RoomTaskResult{false, *session.error, joinLog(lines)};
    }

    QElapsedTimer waitClock;
    waitClock.start();
    while (true) {
        // The limit is tested before the reports, so it wins a tie. If a check at 39900 ms finds
        // nothing and a report arrives during the next 200 ms pause, the check at about 40100 ms
        // still ends as a timeout.
        if (waitClock.elapsed() >= timings.scaled(kAvatarWait).count()) {
            co_await disconnectBounded(room.get(), timings);
            co_return RoomTaskResult{false,
                                     QStringLiteral("Timed out waiting for avatar_ready (%1 ms)")
                                         .arg(elapsedMs(waitClock)),
                                     joinLog(lines)};
        }
        // Tested before avatar_ready, so when both have arrived by the same poll the error decides
        // the result.
        if (agent.agentError) {
            // Copied because the state is reached by reference and the disconnect below suspends,
            // during which further events may change it.
            const QString error = *agent.agentError;
            co_await disconnectBounded(room.get(), timings);
            lines << QStringLiteral("\u2190 agent_error: ") + error;
            co_return RoomTaskResult{false, mapPersonAvatarError(error, setup.endpoints), joinLog(lines)};
        }
        if (agent.avatarReady) {
            // Parsed before the disconnect for the same reason: the verdict must rest on the
            // report that ended the wait.
            const AvatarReady ready = AvatarReady::read(*agent.avatarReady);
            // The client token is never written.
            lines << QStringLiteral("\u2190 avatar_ready mode=") + ready.mode + QStringLiteral(" livekit_url=")
                    + ready.url;
            co_await disconnectBounded(room.get(), timings);
            const ProbeResult verdict = judgeAvatarReady(ready, elapsedMs(waitClock));
            co_return RoomTaskResult{verdict.ok, verdict.detail, joinLog(lines)};
        }
        co_await pollPause(timings);
    }
}

} // namespace

ProbeResult judgeAvatarReady(const AvatarReady &ready, qint64 waitMs)
{
    // All three are required. A report with mode "hosted" and a url but an empty token fails, and
    // so does a complete one with another mode. The mode comparison is case-sensitive.
    if (ready.mode == QLatin1String("hosted") && !ready.url.isEmpty() && !ready.token.isEmpty())
        return ProbeResult{true,
                           QStringLiteral("Person avatar_ready (hosted LiveKit credentials, %1 ms)").arg(waitMs),
                           {}};
    return ProbeResult{false, QStringLiteral("avatar_ready missing hosted livekit_url / client token"), {}};
}

QString mapPersonAvatarError(const QString &error, const Endpoints &endpoints)
{
    // True when at least one phrase occurs anywhere in the error, whatever its case, so "Access
    // Denied" matches "access denied".
    const auto mentions = [&error](std::initializer_list<const char *> phrases) {
        for (const char *phrase : phrases) {
            if (error.contains(QLatin1String(phrase), Qt::CaseInsensitive))
                return true;
        }
        return false;
    };
    // The order of the groups matters, as the first match wins. "Failed to call LiveAvatar: 403"
    // gets the proxy hint here and never reaches the 403 group below. The agent's own text always
    // stays in front of the hint.
    if (mentions({"after all retries", "failed to call liveavatar"}))
        return error + QStringLiteral(" \u2014 check corp proxy allows https://") + endpoints.liveAvatarApiHost()
            + QStringLiteral(" from the bundled gateway process");
    // The digits match as a plain substring, so they need not be a status code on their own.
    if (mentions({"401", "invalid api key"}))
        return error + QStringLiteral(" \u2014 use a LiveAvatar key from ") + endpoints.liveAvatarWebHost()
            + QStringLiteral(" (not HeyGen Settings \u2192 API)");
    if (mentions({"403", "access denied", "blue coat"}))
        return error + QStringLiteral(" \u2014 IT may need to allowlist wss://") + endpoints.avatarSignalingHost();
    // An error that matches no group is shown as the agent sent it.
    return error;
}

QCoro::Task<ProbeResult> personAvatarStartRoundTrip(RoomProbeSetup setup, QString baseURL)
{
    RoundTripPlan plan{QStringLiteral("diags-avatar-"), QStringLiteral("VELK Diags Person")};
    // The captures are passed on by value, so awaitAvatar keeps its own copies for as long as it
    // runs.
    RoomTask task = [setup, baseURL](RoomCredentials credentials, QString roomName) {
        return awaitAvatar(setup, std::move(credentials), baseURL, std::move(roomName));
    };
    co_return co_await roundTrip(setup, baseURL, std::move(plan), std::move(task));
}

} // namespace velk::DiagLiveKitClient
