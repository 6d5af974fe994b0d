/*
 * Builds the request for the gateway's voice readiness and turns the reply's JSON object into a
 * record of optionals. The read step goes through small helpers that check the JSON type before
 * converting, so a missing member, a null and a value of the wrong type all end up as an unset
 * field. It judges nothing and cannot fail: an empty object gives a reply with no field set.
 */
#include "VoiceReadyReply.h"

#include <QJsonValue>

namespace velk {

namespace {

std::optional<bool> boolMember(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

std::optional<QString> stringMember(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// The snake-case member wins whenever it holds a boolean, even false, because the test is on the
// optional and not on its value. With SnakeThenCamelCase, {"agent_ready": false, "agentReady":
// true} reads as false, while {"agent_ready": "yes", "agentReady": true} reads as true.
std::optional<bool> flag(const QJsonObject &object, VoiceReadyReply::Spelling spelling, QLatin1StringView snakeKey,
                         QLatin1StringView camelKey)
{
    const std::optional<bool> snake = boolMember(object, snakeKey);
    if (snake || spelling == VoiceReadyReply::Spelling::SnakeCase)
        return snake;
    return boolMember(object, camelKey);
}

} // namespace

HttpRequest voiceReadyRequest(const QString &baseURL, std::chrono::milliseconds timeout)
{
    HttpRequest request;
    request.url = baseURL + QStringLiteral("/voice/ready");
    request.timeout = timeout;
    return request;
}

VoiceReadyReply VoiceReadyReply::read(const QJsonObject &object, Spelling spelling)
{
    VoiceReadyReply reply;
    reply.ready = boolMember(object, QLatin1StringView("ready"));
    reply.gateway = boolMember(object, QLatin1StringView("gateway"));
    reply.livekitConfigured = flag(object, spelling, QLatin1StringView("livekit_configured"),
                                   QLatin1StringView("livekitConfigured"));
    reply.livekitReachable = flag(object, spelling, QLatin1StringView("livekit_reachable"),
                                  QLatin1StringView("livekitReachable"));
    reply.openaiConfigured = flag(object, spelling, QLatin1StringView("openai_configured"),
                                  QLatin1StringView("openaiConfigured"));
    reply.agentReady = flag(object, spelling, QLatin1StringView("agent_ready"), QLatin1StringView("agentReady"));
    reply.detail = stringMember(object, QLatin1StringView("detail"));
    reply.livekitURL = stringMember(object, QLatin1StringView("livekit_url"));
    return reply;
}

} // namespace velk
