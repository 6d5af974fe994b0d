#pragma once

#include "AgentMessages.h"
#include "MediaStatsCollector.h"
#include "RoomProbeFrame.h"
#include "common/Endpoints.h"
#include "common/ProbeResult.h"

#include <QString>

#include <QCoroTask>

// The room probes: each joins a fresh room on the local SFU through the room
// client, with the gateway's room, token and session calls around it, and
// reports a probe result. None throws. Each one's room work is bounded step
// by step and is not cancelled from outside; it always ends by its own
// bounds, then parks its room and queues the gateway room's delete.
namespace velk::DiagLiveKitClient {

// A plain join: ok when the room reached the connected state.
QCoro::Task<ProbeResult> clientJoinRoundTrip(RoomProbeSetup setup, QString baseURL);

// Joins, starts a voice session and waits up to 15 s for the voice agent to
// join; the hint ends the detail when the agent stays away.
QCoro::Task<ProbeResult> agentJoinRoundTrip(RoomProbeSetup setup, QString baseURL, QString agentFailureHint);

// Joins with the microphone on, waits for the agent and samples the audio
// tracks' statistics for 2.5 s: ok when any bit rate above 0 was seen.
QCoro::Task<ProbeResult> mediaStatsRoundTrip(RoomProbeSetup setup, QString baseURL, QString agentFailureHint);

// Joins, waits for the agent, sends it a short and an oversized text message
// over the data channel and judges its answers.
QCoro::Task<ProbeResult> textMessageRoundTrip(RoomProbeSetup setup, QString baseURL, QString agentFailureHint);

// Starts a voice session with a sandbox person avatar and waits up to 40 s
// for the agent's avatar_ready with hosted room credentials.
QCoro::Task<ProbeResult> personAvatarStartRoundTrip(RoomProbeSetup setup, QString baseURL);

// The client library named in the join's detail.
inline const QString kRoomClientName = QStringLiteral("LiveKit client core");

// ---- The judging halves ----

// The agent wait's outcome when nobody joined: "Voice agent did not join
// within 15s", with " — " and the trimmed hint when there is one.
QString agentMissingDetail(const QString &agentFailureHint);

// The media statistics verdict from the largest rates and the update count.
ProbeResult judgeMediaStats(const MediaStatsCollector::Snapshot &stats);

// The acknowledgement of the oversized text: a detail for a truncating one
// (a pass), none for one that did not truncate.
std::optional<QString> judgeTextAck(const TextAck &ack);

// The avatar probe's verdict on avatar_ready, given the wait in ms.
ProbeResult judgeAvatarReady(const AvatarReady &ready, qint64 waitMs);

// The agent's avatar error with a hint at its likely cause.
QString mapPersonAvatarError(const QString &error, const Endpoints &endpoints);

} // namespace velk::DiagLiveKitClient
