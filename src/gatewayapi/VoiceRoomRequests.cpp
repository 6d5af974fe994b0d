/*
 * Builds the voice-room requests and reads the replies, without sending anything itself. The
 * builders funnel through two local helpers that set method, url and timeout and, for a POST with
 * content, the JSON body. The readers take the raw status and body and answer with an empty
 * optional instead of an error when a reply does not have the expected shape, so callers must test
 * the result before use.
 */
#include "VoiceRoomRequests.h"

#include "common/Json.h"

#include <QUuid>

namespace velk::voiceRooms {

namespace {

// Every builder here ends in this helper, directly or through jsonPost, which is what gives all
// voice-room calls the same timeout.
HttpRequest request(const QByteArray &method, const QString &url)
{
    HttpRequest r;
    r.method = method;
    r.url = url;
    r.timeout = kRequestTimeout;
    return r;
}

HttpRequest jsonPost(const QString &url, const QJsonObject &body)
{
    HttpRequest r = request("POST", url);
    setJsonBody(r, body);
    return r;
}

} // namespace

// The text form without braces has 36 characters, hyphens included, and the cut counts them. A
// length of 8 gives eight hex digits; 12 gives eight digits, a hyphen and three more digits.
QString uuidPrefix(int length)
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).left(length).toUpper();
}

HttpRequest listRooms(const QString &baseURL)
{
    return request("GET", baseURL + QStringLiteral("/voice/rooms"));
}

HttpRequest createRoom(const QString &baseURL, const QString &roomName)
{
    return jsonPost(baseURL + QStringLiteral("/voice/rooms"),
                    QJsonObject{{QStringLiteral("room_name"), roomName},
                                {QStringLiteral("max_participants"), kMaxParticipants}});
}

HttpRequest deleteRoom(const QString &baseURL, const QString &roomName)
{
    return request("DELETE", baseURL + QStringLiteral("/voice/rooms/") + roomName);
}

HttpRequest issueToken(const QString &baseURL, const QString &roomName, const QString &identity,
                       const QString &participantName)
{
    return jsonPost(baseURL + QStringLiteral("/voice/tokens"),
                    QJsonObject{{QStringLiteral("room_name"), roomName},
                                {QStringLiteral("participant_identity"), identity},
                                {QStringLiteral("participant_name"), participantName},
                                {QStringLiteral("ttl_minutes"), kTokenTTLMinutes}});
}

QJsonObject voiceSessionBody(const VoiceSessionStart &start)
{
    QJsonObject body{{QStringLiteral("room_name"), start.roomName},
                     {QStringLiteral("model"), start.model},
                     {QStringLiteral("voice"), kVoice},
                     {QStringLiteral("instructions"), start.instructions}};
    if (start.conversational) {
        body.insert(QStringLiteral("interaction_mode"), QStringLiteral("continuous"));
        body.insert(QStringLiteral("user_language"), QStringLiteral("en"));
        body.insert(QStringLiteral("assistant_language"), QStringLiteral("en"));
        body.insert(QStringLiteral("transcription_language"), QStringLiteral("en"));
    }
    // The model name is lower-cased only for this comparison and goes out as the caller wrote it.
    // With model "GPT-Rusk-1", a backend of " b1 " is sent as "b1" and one of blanks adds no
    // member; with any other model family the backend is dropped silently.
    if (start.backendModel && start.model.toLower().startsWith(QLatin1String("gpt-rusk"))) {
        const QString backend = start.backendModel->trimmed();
        if (!backend.isEmpty())
            body.insert(QStringLiteral("backend_model"), backend);
    }
    if (start.avatar) {
        body.insert(QStringLiteral("avatar_mode"), start.avatar->mode);
        body.insert(QStringLiteral("avatar_sandbox"), start.avatar->sandbox);
        body.insert(QStringLiteral("avatar_id"), start.avatar->id);
    }
    return body;
}

HttpRequest startVoiceSession(const QString &baseURL, const VoiceSessionStart &start)
{
    return jsonPost(baseURL + QStringLiteral("/voice/sessions/start"), voiceSessionBody(start));
}

std::optional<IssuedToken> readIssuedToken(int status, const QByteArray &body)
{
    // Only 200 counts, so another success status such as 201 also yields no token.
    if (status != 200)
        return std::nullopt;
    const auto object = parseJsonObject(body);
    if (!object)
        return std::nullopt;
    const QJsonValue token = object->value(QLatin1StringView("token"));
    if (!token.isString() || token.toString().isEmpty())
        return std::nullopt;
    // A missing url does not reject the token. It comes back empty, and TokenVerdict::failure
    // reports it later.
    const QJsonValue url = object->value(QLatin1StringView("url"));
    return IssuedToken{token.toString(), url.isString() ? url.toString() : QString()};
}

std::optional<QString> readReplyDetail(const QByteArray &body)
{
    const auto object = parseJsonObject(body);
    if (!object)
        return std::nullopt;
    const QJsonValue detail = object->value(QLatin1StringView("detail"));
    if (!detail.isString())
        return std::nullopt;
    return detail.toString();
}

} // namespace velk::voiceRooms
