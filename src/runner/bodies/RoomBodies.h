#pragma once

#include "CheckContext.h"

#include "common/ProbeResult.h"

#include <QCoroTask>

// The deeper WebRTC checks that join rooms on the local SFU, and the person
// avatar start. Each runs the deeper checks' gateway prologue first.
namespace velk::bodies {

// One of the room probes that wait for the voice agent: called with the
// gateway's base address and the agent failure hint.
using AgentRoundTrip = QCoro::Task<ProbeResult> (RoomProbeService::*)(QString, QString);

// webrtc.client_join: one plain join; the probe's result is the outcome.
QCoro::Task<CheckOutcome> webrtcClientJoin(CheckContext context);

// The agent checks: the round trip once; when it fails, the WebRTC switch is
// on and an OpenAI key is stored, the voice agent is restarted (8 s) and the
// round trip runs once more. The log keeps both attempts, the restart's
// result, the supervisor's last message and the agent hint. Never skips.
QCoro::Task<CheckOutcome> runAgentPathCheck(CheckContext context, AgentRoundTrip roundTrip);

QCoro::Task<CheckOutcome> webrtcAgentJoin(CheckContext context);
QCoro::Task<CheckOutcome> webrtcMediaStats(CheckContext context);
QCoro::Task<CheckOutcome> webrtcTextMessage(CheckContext context);

// avatar.person_start: skipped without a LiveAvatar key (before touching the
// gateway); otherwise the prologue and the person avatar round trip.
QCoro::Task<CheckOutcome> avatarPersonStart(CheckContext context);

} // namespace velk::bodies
