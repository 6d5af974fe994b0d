#pragma once

#include "RoomProbeFrame.h"
#include "common/ProbeResult.h"
#include "gatewayapi/VoiceRoomRequests.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>

// The gateway calls around a room probe's room: create the room and issue
// its token, start the voice session, delete the room (awaited or queued).
// Reply bodies enter the logs only with their token values redacted; the
// token itself never does.
namespace velk::DiagLiveKitClient {

// Where to connect and with what.
struct RoomCredentials {
    QString livekitURL; // the token reply's "url", trimmed; never empty
    QString token;      // the token reply's "token" as received; never empty
};

// How the room and token requests ended.
struct CredentialStep {
    enum class Failure { None, CreateFailed, CreateRefused, TokenFailed, TokenWithoutURL, TokenRefused };

    // The two ways the room probes report a failed step. DetailApart: the
    // detail, and the lines followed by the token reply after a token reply
    // failure. ReasonLast (the probes that share one credentials step with
    // the app): the lines and then the reason, which for a refused token
    // holds the token reply on a second line; the reason is the detail too.
    enum class Report { DetailApart, ReasonLast };

    Failure failure = Failure::None;
    std::optional<RoomCredentials> credentials;
    // The request lines, reply excerpts and, after a token failure, the
    // awaited delete's line.
    QStringList lines;
    // Why it failed; empty on success.
    QString detail;
    // The token reply's excerpt (tokens redacted) after a token reply failed.
    QString tokenReplyText;

    // The probe result of a failed step, reported as `report` says.
    ProbeResult failureResult(Report report) const;
};

// POST /voice/rooms, then POST /voice/tokens. A room created before a token
// failure is deleted, and the delete awaited, before this returns. Never throws.
QCoro::Task<CredentialStep> requestRoomAndToken(QString baseURL, RoomNames names);

// How a voice-session start ended: the lines it logged (only when a reply
// arrived) and, when it failed, the reason.
struct SessionStart {
    QStringList lines;
    std::optional<QString> error;
};

// POST /voice/sessions/start. `label` goes between the path and the arrow of
// the log line (e.g. " model=gpt-realtime"). Only 200 passes. Never throws.
QCoro::Task<SessionStart> startVoiceSession(QString baseURL, voiceRooms::VoiceSessionStart start, QString label);

// The session start of the probes that talk to the voice agent.
voiceRooms::VoiceSessionStart voiceSession(const QString &roomName, const QString &model, const QString &instructions,
                                           std::optional<QString> backendModel = std::nullopt);

// DELETE /voice/rooms/<room>; returns its one log line, which never names the room.
QCoro::Task<QString> deleteRoom(QString baseURL, QString roomName);

inline const QString kQueuedDeleteLine = QStringLiteral("DELETE /voice/rooms queued (non-blocking)");

// Appends `line` and starts the delete without waiting; its outcome is not
// logged. With no owner for unawaited work left, nothing is started.
void queueRoomDelete(DetachedWork *detached, const QString &baseURL, const QString &roomName, QStringList &log,
                     const QString &line = kQueuedDeleteLine);

// The end of every round trip that reached its room task: the room log as one
// entry, the queued delete, "total_ms=".
ProbeResult finishRoundTrip(QStringList log, const RoomTaskResult &room, const RoomProbeSetup &setup,
                            const QString &baseURL, const QString &roomName, const QElapsedTimer &started,
                            const QString &queuedLine = kQueuedDeleteLine);

} // namespace velk::DiagLiveKitClient
