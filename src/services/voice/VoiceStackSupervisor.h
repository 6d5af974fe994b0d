#pragma once

#include "VoiceReadyStatus.h"

#include "common/Cancellation.h"
#include "common/StepLog.h"

#include <QString>

#include <QCoroTask>

#include <optional>

namespace velk {

// The voice stack's supervisor (SFU server and voice agent beside the local
// gateway) as the check bodies reach it, so a body can be run against a fake.
// VoiceWebRTCStackManager is the real thing. Operations report through
// lastMessage() and readyStatus() and their results; none throws.
class VoiceStackSupervisor {
public:
    virtual ~VoiceStackSupervisor() = default;

    virtual QString lastMessage() const = 0;
    virtual VoiceReadyStatus readyStatus() const = 0;

    // One GET /voice/ready; publishes and returns the decoded answer, nothing
    // (and no change) on any failure.
    virtual QCoro::Task<std::optional<VoiceReadyStatus>> fetchReady() = 0;
    // ensureStack, recycleAgent and stop end stray voice agents; each writes
    // into `log` one line per process it signalled (UserProcesses::signalledLine).
    // Brings the SFU and the voice agent up until the gateway reports ready,
    // within maxWaitSeconds (at least 1 s). The token cuts short only the
    // waits on a download or install of the SFU server.
    virtual QCoro::Task<bool> ensureStack(QString openaiKey, double maxWaitSeconds, CancelToken token = {},
                                          StepLog log = {}) = 0;
    // Stops every voice agent, then brings the stack back until ready.
    virtual QCoro::Task<bool> recycleAgent(QString openaiKey, double maxWaitSeconds, CancelToken token = {},
                                           StepLog log = {}) = 0;
    // Stops the SFU and the agent, frees their ports, tells the gateway the
    // agent is offline and resets the published state. Once the token is
    // cancelled its pauses and its request end at once and it starts no
    // helper program; it still ends what it holds.
    virtual QCoro::Task<void> stop(bool gracefully, CancelToken token = {}, StepLog log = {}) = 0;
    // The most telling line of the agent's standard error, at most 160
    // characters; empty when there is none.
    virtual QString agentFailureHint() const = 0;
};

} // namespace velk
