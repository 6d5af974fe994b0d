#pragma once

#include "RoomProbeFrame.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

namespace velk::DiagLiveKitClient {

// How long the first remote participant took to join, if it did.
struct AgentWait {
    bool joined = false;
    qint64 waitMs = 0;
    // The identities in the room when the wait ended (it may have joined just after the last look).
    QStringList remotes;

    // "remote_wait_ms=" + ms + " remotes=" + the identities joined by ",".
    QString line() const;
};

// Waits up to 15 s for anyone else to be in the room, looking every 200 ms.
QCoro::Task<AgentWait> waitForAgent(rtc::Room *room, RoomProbeTimings timings);

// The room lines and result of a room task whose agent stayed away.
RoomTaskResult agentMissing(QStringList roomLines, const QString &agentFailureHint);

} // namespace velk::DiagLiveKitClient
