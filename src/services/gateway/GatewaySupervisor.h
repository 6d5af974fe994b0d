#pragma once

#include "common/Cancellation.h"
#include "common/StepLog.h"

#include <QString>

#include <QCoroTask>

namespace velk {

// The local gateway's supervisor as the check bodies reach it, so a body can
// be run against a fake. LocalGatewayManager is the real thing. Operations
// report through lastMessage() only; none throws. A cancelled token cuts the
// pauses and requests of a step short, so its loops run out within moments.
class GatewaySupervisor {
public:
    virtual ~GatewaySupervisor() = default;

    // "http://127.0.0.1:" and the port, no trailing slash.
    virtual QString baseURL() const = 0;
    // The status text of the latest step; empty before the first.
    virtual QString lastMessage() const = 0;

    // Reuses a healthy gateway of the expected build, else (re)launches one.
    // What a launch has to tell the check besides its result goes into `log`.
    virtual QCoro::Task<void> ensureRunning(CancelToken token = {}, StepLog log = {}) = 0;
    // Frees the port and launches anew.
    virtual QCoro::Task<void> forceRestart(CancelToken token = {}, StepLog log = {}) = 0;
    // The same, for the WebRTC checks.
    virtual QCoro::Task<void> recycleForVoiceWebRTC(CancelToken token = {}, StepLog log = {}) = 0;
    // Ends the gateway this supervisor launched (killed when it outlasts its
    // grace) and any work it left running; the port is left alone.
    virtual QCoro::Task<void> stop() = 0;
};

} // namespace velk
