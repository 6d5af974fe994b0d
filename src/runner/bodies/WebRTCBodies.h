#pragma once

#include "CheckContext.h"

#include <QCoroTask>

// The WebRTC section's checks.
namespace velk::bodies {

// webrtc.stack: makes sure the gateway runs, recycles it for WebRTC and
// brings up the SFU and the voice agent (start switch on), or only reads
// /voice/ready (switch off).
QCoro::Task<CheckOutcome> webrtcStack(CheckContext context);

} // namespace velk::bodies
