#pragma once

#include "RoomGateway.h"
#include "RoomProbeFrame.h"
#include "gatewayapi/VoiceRoomRequests.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>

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

// Whether someone else in the room counts as the agent yet, given the whole
// milliseconds waited so far. Without one, anyone counts at once.
using AgentAdmission = std::function<bool(qint64 waitedMs)>;

// Waits up to 15 s for anyone else to be in the room (and admitted), looking
// every 200 ms.
QCoro::Task<AgentWait> waitForAgent(rtc::Room *room, RoomProbeTimings timings, AgentAdmission admits = {});

// The voice session a room task starts to meet the agent, the label of its
// log line (see startVoiceSession) and whether the client joins with media.
struct AgentSession {
    voiceRooms::VoiceSessionStart start;
    QString label;
    bool withMedia = false;
};

// How a room task's meeting with the agent went.
struct AgentMeeting {
    // Set when the task ended before the wait: the connect or the session
    // start failed (after a session failure the room was left).
    std::optional<RoomTaskResult> ended;
    // "Room.connect ok state=…" and the session start's lines.
    QStringList lines;
    AgentWait wait;
};

// What every room task that talks to the voice agent does first: connect
// within the bound, start the voice session, wait for the agent. The wait's
// line is the caller's to write. Never throws.
QCoro::Task<AgentMeeting> joinAndMeetAgent(rtc::Room *room, RoomProbeTimings timings, QString baseURL,
                                           RoomCredentials credentials, AgentSession session,
                                           AgentAdmission admits = {});

// The room lines and result of a room task whose agent stayed away.
RoomTaskResult agentMissing(QStringList roomLines, const QString &agentFailureHint);

} // namespace velk::DiagLiveKitClient
