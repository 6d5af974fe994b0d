// The media statistics probe: audio must flow between the client and the
// voice agent, as the room client's track statistics show.
#include "AgentWait.h"
#include "DiagLiveKitClient.h"
#include "RoomGateway.h"

namespace velk::DiagLiveKitClient {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kSamplingWindow = 2500ms;
const QString kModel = QStringLiteral("gpt-realtime");
const QString kInstructions = QStringLiteral("You are VELK Diags. Reply briefly.");

QCoro::Task<RoomTaskResult> sampleWithAgent(RoomProbeSetup setup, RoomCredentials credentials, QString baseURL,
                                            QString roomName, QString agentFailureHint)
{
    ParkedRoom room(setup.rooms->createRoom(), setup.parking);
    MediaStatsCollector collector(room.get());
    MediaStatsRoomObserver observer(room.get(), &collector);

    const ConnectOutcome connected = co_await connectBounded(room.get(), credentials.livekitURL, credentials.token,
                                                             connectOptions(true), setup.timings);
    if (!connected.ok) {
        co_return RoomTaskResult{false, QStringLiteral("LiveKit join failed: ") + connected.error,
                                 QStringLiteral("Room.connect failed: ") + connected.error};
    }
    QStringList lines{QStringLiteral("Room.connect ok state=") + stateText(room->connectionState())};

    const SessionStart session = co_await startVoiceSession(baseURL, voiceSession(roomName, kModel, kInstructions),
                                                            QStringLiteral(" model=") + kModel);
    lines << session.lines;
    if (session.error) {
        co_await disconnectBounded(room.get(), setup.timings);
        co_return RoomTaskResult{false, *session.error, joinLog(lines)};
    }

    const AgentWait wait = co_await waitForAgent(room.get(), setup.timings);
    lines << wait.line();
    if (!wait.joined) {
        co_await disconnectBounded(room.get(), setup.timings);
        co_return agentMissing(lines, agentFailureHint);
    }

    enableStatsOnPublishedTracks(*room.get(), collector);
    lines << QStringLiteral("setStatisticsEnabled enabled; sampling 2.5s\u2026");
    QElapsedTimer sampling;
    sampling.start();
    const qint64 window = setup.timings.scaled(kSamplingWindow).count();
    while (sampling.elapsed() < window) {
        co_await pollPause(setup.timings);
        // Tracks that came up since the last look are attached now.
        enableStatsOnPublishedTracks(*room.get(), collector);
    }
    const MediaStatsCollector::Snapshot stats = collector.snapshot();
    lines << QStringLiteral("stats updates=%1 uplink_bps=%2 downlink_bps=%3").arg(stats.updates).arg(stats.maxUplink).arg(stats.maxDownlink);
    co_await disconnectBounded(room.get(), setup.timings);
    const ProbeResult verdict = judgeMediaStats(stats);
    co_return RoomTaskResult{verdict.ok, verdict.detail, joinLog(lines)};
}

} // namespace

ProbeResult judgeMediaStats(const MediaStatsCollector::Snapshot &stats)
{
    if (stats.maxUplink > 0 || stats.maxDownlink > 0) {
        return ProbeResult{true, QStringLiteral("Media stats \u2191%1 \u2193%2 bps (%3 updates)")
                                     .arg(stats.maxUplink).arg(stats.maxDownlink).arg(stats.updates), {}};
    }
    QString detail = QStringLiteral("Track statistics stayed at \u21910 \u21930 while agent present");
    if (stats.updates > 0)
        detail += QStringLiteral(" \u2014 statistics updates arrived but every bit rate stayed 0; the room client's rate "
                                 "measurement between samples may be broken");
    else
        detail += QStringLiteral(" \u2014 no statistics updates arrived; check that setStatisticsEnabled is on for the "
                                 "audio tracks and that the microphone track was published");
    return ProbeResult{false, detail, {}};
}

QCoro::Task<ProbeResult> mediaStatsRoundTrip(RoomProbeSetup setup, QString baseURL, QString agentFailureHint)
{
    const RoomNames names = RoomNames::fresh(QStringLiteral("diags-stats-"), QStringLiteral("VELK Diags MediaStats"));
    QElapsedTimer started;
    started.start();

    const SharedCredentials credentials = co_await createRoomAndToken(baseURL, names);
    if (!credentials.credentials)
        co_return ProbeResult{false, credentials.failureDetail(), joinLog(credentials.log)};

    const RoomTaskResult room = co_await sampleWithAgent(setup, *credentials.credentials, baseURL, names.room, agentFailureHint);
    co_return finishRoundTrip(credentials.log, room, setup, baseURL, names.room, started);
}

} // namespace velk::DiagLiveKitClient
