#pragma once

#include "CheckContext.h"

#include <QCoroTask>

#include <optional>

// The WebRTC section's checks.
namespace velk::bodies {

// webrtc.stack: makes sure the gateway runs, recycles it for WebRTC and
// brings up the SFU and the voice agent (start switch on), or only reads
// /voice/ready (switch off).
QCoro::Task<CheckOutcome> webrtcStack(CheckContext context);

// What every deeper WebRTC check does first: with the start switch on,
// starts a gateway that is down; a gateway still not healthy gives the skip
// outcome returned here. With the WebRTC switch on, then tops up the stack
// (ensureWebRTCForDeeperChecks). None: go on with the check's own probe.
QCoro::Task<std::optional<CheckOutcome>> gatewayPrologue(CheckContext context);

// Starts the voice stack silently when the check runs without a finished
// webrtc.stack row, /voice/ready is not ready and an OpenAI key is stored:
// recycles the gateway, then ensureStack with 8 s. Swallows every failure.
QCoro::Task<void> ensureWebRTCForDeeperChecks(CheckContext context);

// The deeper checks that run one gateway or SFU probe after the prologue;
// the probe's ok, detail and log become the outcome. A probe that throws
// fails the row with the error's description.
QCoro::Task<CheckOutcome> webrtcSFUTCP(CheckContext context);
QCoro::Task<CheckOutcome> webrtcReadyDetail(CheckContext context);
QCoro::Task<CheckOutcome> webrtcListRooms(CheckContext context);
QCoro::Task<CheckOutcome> webrtcVoiceREST(CheckContext context);
QCoro::Task<CheckOutcome> webrtcCreateVerify(CheckContext context);
QCoro::Task<CheckOutcome> webrtcClientSequence(CheckContext context);

} // namespace velk::bodies
