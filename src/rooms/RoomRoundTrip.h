#pragma once

#include "RoomGateway.h"
#include "RoomProbeFrame.h"
#include "common/ProbeResult.h"

#include <QString>

#include <QCoroTask>

#include <functional>

namespace velk::DiagLiveKitClient {

// The work a round trip does in its room, given where to connect and the
// room's name. It owns its room and leaves it before it returns.
using RoomTask = std::function<QCoro::Task<RoomTaskResult>(RoomCredentials credentials, QString roomName)>;

// What tells one round trip from another besides its room task.
struct RoundTripPlan {
    // The room and identity prefix ("diags-join-") and the participant name.
    QString prefix;
    QString participantName;
    CredentialStep::Report failureReport = CredentialStep::Report::DetailApart;
    QString queuedLine = kQueuedDeleteLine;
};

// Every room probe's skeleton: fresh names, a room and token from the
// gateway, the room task, and the end every round trip shares
// (finishRoundTrip). A failed credentials step ends it before any room.
QCoro::Task<ProbeResult> roundTrip(RoomProbeSetup setup, QString baseURL, RoundTripPlan plan, RoomTask task);

} // namespace velk::DiagLiveKitClient
