#pragma once

#include "runner/Catalogue.h"

#include "common/Async.h"
#include "common/Cancellation.h"
#include "common/Endpoints.h"
#include "common/StepLog.h"
#include "update/UpdateService.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace velk {

class GatewaySupervisor;
class KeySource;
class ProbeService;
class RoomProbeService;
class VoiceStackSupervisor;

// The local stack's TCP ports: gateway, SFU server, voice agent.
struct LocalPorts {
    int gateway = 8741;
    int sfu = 7880;
    int agent = 8081;
};

// What a check body sees of the runner: the header switches, the rows, and
// the published state a body may set.
class RunnerView {
public:
    virtual ~RunnerView() = default;

    virtual bool startGatewayIfNeeded() const = 0;
    virtual bool startWebRTCStack() const = 0;
    virtual DiagResult result(DiagCheckID id) const = 0;

    virtual void setAvailableUpdate(std::optional<QString> label, std::optional<QUrl> url) = 0;
    virtual void refreshKeySummary() = 0;
};

// Everything one run of a check body may use. The referenced objects belong
// to the runner (or to a test) and outlive every body.
struct CheckContext {
    RunnerView &runner;
    KeySource &keys;
    ProbeService &probes;
    GatewaySupervisor &gateway;
    DetachedWork &detached;
    const Endpoints &endpoints;
    // Cancelled when the check's timeout fires.
    CancelToken token;
    // The release check, and the running version it compares with.
    UpdateService &updates;
    AppVersion appVersion;
    // The voice stack's supervisor; the runner always sets it.
    VoiceStackSupervisor *voiceStack = nullptr;
    // The room probes; the runner always sets them.
    RoomProbeService *rooms = nullptr;
    LocalPorts ports;
    // Lines the supervisors' steps add for this check; the runner appends
    // them to the row's log, also when the check timed out.
    StepLog stepLog;
};

} // namespace velk
