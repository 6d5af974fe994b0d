#pragma once

#include "common/Http.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <optional>

// The gateway's voice-room REST calls as this program sends them: list,
// create and delete rooms, issue access tokens, start voice-agent sessions.
// The sequence probes and the room probes build their requests here and read
// the replies with the readers below (and judge them with VoiceRoomSteps.h),
// so the wire format exists once.
namespace velk::voiceRooms {

// Every voice-room call waits at most this long for its reply.
inline constexpr std::chrono::milliseconds kRequestTimeout{8000};

// Rooms are created for two participants; tokens live five minutes.
inline constexpr int kMaxParticipants = 2;
inline constexpr int kTokenTTLMinutes = 5;
inline const QString kVoice = QStringLiteral("alloy");

// The first `length` upper-case characters of a new random UUID: what makes
// the rooms and participants of this program unique.
QString uuidPrefix(int length);

// GET /voice/rooms.
HttpRequest listRooms(const QString &baseURL);

// POST /voice/rooms with {"room_name", "max_participants": 2}.
HttpRequest createRoom(const QString &baseURL, const QString &roomName);

// DELETE /voice/rooms/ followed by the room name, appended unchanged.
HttpRequest deleteRoom(const QString &baseURL, const QString &roomName);

// POST /voice/tokens with {"room_name", "participant_identity",
// "participant_name", "ttl_minutes": 5}.
HttpRequest issueToken(const QString &baseURL, const QString &roomName, const QString &identity,
                       const QString &participantName);

// What a voice-session start asks for. The four basic members go out from
// every caller; the rest only when set.
struct VoiceSessionStart {
    QString roomName;
    QString model;
    QString instructions;
    // Adds "interaction_mode" "continuous" and the user, assistant and
    // transcription languages "en".
    bool conversational = false;
    // Sent as "backend_model", trimmed, only for models starting with
    // "gpt-rusk" (any case) and only when something is left after trimming.
    std::optional<QString> backendModel;
    // The avatar to attach: "avatar_mode", "avatar_sandbox" and "avatar_id".
    struct Avatar {
        QString mode;
        bool sandbox = false;
        QString id;
    };
    std::optional<Avatar> avatar;
};

// The JSON body of a voice-session start.
QJsonObject voiceSessionBody(const VoiceSessionStart &start);

// POST /voice/sessions/start with voiceSessionBody(start).
HttpRequest startVoiceSession(const QString &baseURL, const VoiceSessionStart &start);

// A token reply's two members: the token is a non-empty string, the url the
// reply's "url" string as received (empty when absent or not a string).
struct IssuedToken {
    QString token;
    QString url;
};

// The token of a 200 reply, or none when the status is not 200, the body is
// not a JSON object or its "token" is missing, not a string or empty.
std::optional<IssuedToken> readIssuedToken(int status, const QByteArray &body);

// The gateway's explanation of a failed call: the string "detail" of a JSON
// object body, or none.
std::optional<QString> readReplyDetail(const QByteArray &body);

} // namespace velk::voiceRooms
