// The media statistics probe: audio must flow between the client and the
// voice agent, as the room client's track statistics show.
#include "AgentWait.h"
#include "DiagLiveKitClient.h"
#include "RoomRoundTrip.h"

namespace velk::DiagLiveKitClient {

namespace {

using namespace std::chrono_literals;

// Only the wait is scaled: at a scale of 0.1 the loop samples for 250 ms, while the log line still
// says 2.5s.
constexpr std::chrono::milliseconds kSamplingWindow = 2500ms;
const QString kModel = QStringLiteral("gpt-realtime");
const QString kInstructions = QStringLiteral("You are VELK Diags. Reply briefly.");

// Joins the room, meets the agent, then polls the published tracks through the sampling window and
// judges the highest bit rates seen. The parameters are taken by value because the coroutine
// outlives the call that starts it.
QCoro::Task<RoomTaskResult> sampleWithAgent(RoomProbeSetup setup, RoomCredentials credentials, QString baseURL,
                                            QString roomName, QString agentFailureHint)
{
    // Declared before the collector and the observer, so it is destroyed after them. Both are
    // given the raw room pointer, and the room must not go to the parking while they still exist.
    ParkedRoom room(setup.rooms->createRoom(), setup.parking);
    MediaStatsCollector collector(room.get());
    MediaStatsRoomObserver observer(room.get(), &collector);

    AgentSession session{voiceSession(roomName, kModel, kInstructions), QStringLiteral(" model=") + kModel, true};
    AgentMeeting meeting = co_await joinAndMeetAgent(room.get(), setup.timings, baseURL, std::move(credentials),
                                                     std::move(session));
    // A meeting that ended early already carries the finished result, so it is passed on
    // unchanged.
    if (meeting.ended)
        co_return *meeting.ended;
    QStringList lines = meeting.lines;
    lines << meeting.wait.line();
    if (!meeting.wait.joined) {
        // An absent agent is a result of its own: no sampling takes place, and the room is left
        // before the hint is added to the failure.
        co_await disconnectBounded(room.get(), setup.timings);
        co_return agentMissing(lines, agentFailureHint);
    }

    // Called once before the clock starts, so tracks that are already published are measured for
    // the whole window.
    enableStatsOnPublishedTracks(*room.get(), collector);
    lines << QStringLiteral("setStatisticsEnabled enabled; sampling 2.5s\u2026");
    QElapsedTimer sampling;
    sampling.start();
    const qint64 window = setup.timings.scaled(kSamplingWindow).count();
    // The time is checked before each pause, so the window can overrun by about one poll.
    // Unscaled, with 200 ms pauses, the last pause begins near 2400 ms and the loop ends near 2600
    // ms.
    while (sampling.elapsed() < window) {
        co_await pollPause(setup.timings);
        // Tracks that came up since the last look are attached now.
        enableStatsOnPublishedTracks(*room.get(), collector);
    }
    // Taken before the disconnect, so the log line and the verdict rest on the same numbers and
    // leaving the room cannot change them.
    const MediaStatsCollector::Snapshot stats = collector.snapshot();
    lines << QStringLiteral("stats updates=%1 uplink_bps=%2 downlink_bps=%3")
                 .arg(stats.updates)
                 .arg(stats.maxUplink)
                 .arg(stats.maxDownlink);
    co_await disconnectBounded(room.get(), setup.timings);
    const ProbeResult verdict = judgeMediaStats(stats);
    co_return RoomTaskResult{verdict.ok, verdict.detail, joinLog(lines)};
}

} // namespace

ProbeResult judgeMediaStats(const MediaStatsCollector::Snapshot &stats)
{
    // One direction is enough. An uplink of 0 with a downlink of 24000 after 3 updates passes, and
    // the text shows both rates.
    if (stats.maxUplink > 0 || stats.maxDownlink > 0) {
        return ProbeResult{true,
                           QStringLiteral("Media stats \u2191%1 \u2193%2 bps (%3 updates)")
                               .arg(stats.maxUplink)
                               .arg(stats.maxDownlink)
                               .arg(stats.updates),
                           {}};
    }
    QString detail = QStringLiteral("Track statistics stayed at \u21910 \u21930 while agent present");
    // Both rates are 0 here, and the update count tells the two causes apart: updates without a
    // rate point at the measurement, no updates at all point at the setup of the tracks.
    if (stats.updates > 0)
        detail += QStringLiteral(
            " \u2014 statistics updates arrived but every bit rate stayed 0; the room client's rate "
            "measurement between samples may be broken");
    else
        detail += QStringLiteral(" \u2014 no statistics updates arrived; check that setStatisticsEnabled is on for the "
                                 "audio tracks and that the microphone track was published");
    return ProbeResult{false, detail, {}};
}

QCoro::Task<ProbeResult> mediaStatsRoundTrip(RoomProbeSetup setup, QString baseURL, QString agentFailureHint)
{
    // ReasonLast puts the reason of a failed credentials step at the end of the log as well as in
    // the detail.
    RoundTripPlan plan{QStringLiteral("diags-stats-"), QStringLiteral("VELK Diags MediaStats"),
                       CredentialStep::Report::ReasonLast};
    // The lambda captures copies and is not a coroutine itself. It hands them by value to
    // sampleWithAgent, whose frame then owns them, so the running task does not depend on the
    // lambda staying alive.
    RoomTask task = [setup, baseURL, agentFailureHint](RoomCredentials credentials, QString roomName) {
        return sampleWithAgent(setup, std::move(credentials), baseURL, std::move(roomName), agentFailureHint);
    };
    co_return co_await roundTrip(setup, baseURL, std::move(plan), std::move(task));
}

} // namespace velk::DiagLiveKitClient
