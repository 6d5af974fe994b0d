/*
 * Turns data-channel payloads into typed messages and folds them into the states that the probes
 * judge. A payload first has to pass decodeAgentMessage; a state's apply then picks by the type
 * string and keeps a flag, a text or the whole object. Objects kept whole are read later through
 * TextAck::read or AvatarReady::read, where a missing or wrongly typed field becomes a default
 * instead of a failure.
 */
#include "AgentMessages.h"

#include "common/Json.h"
#include "common/Redact.h"
#include "common/Text.h"

#include <QJsonDocument>

#include <cmath>
#include <limits>

namespace velk::DiagLiveKitClient {

namespace {

QString stringOr(const QJsonObject &object, QLatin1StringView key, const QString &fallback = {})
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}

// A whole JSON number as it is; any other number cut toward zero (and kept
// inside the integer range); anything else 0.
qint64 integerOf(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = std::trunc(value.toDouble());
    if (!std::isfinite(number))
        return 0;
    // Lies just under 2^63 (about 9.223e18), because casting a double outside the qint64 range is
    // undefined. A value of 9.21e18 would still fit but already gives the maximum.
    constexpr double kLimit = 9.2e18;
    if (number >= kLimit)
        return std::numeric_limits<qint64>::max();
    if (number <= -kLimit)
        return std::numeric_limits<qint64>::min();
    return qint64(number);
}

} // namespace

std::optional<AgentMessage> decodeAgentMessage(const QByteArray &payload)
{
    // JSON text is UTF-8; the reader would patch other bytes over instead of refusing them.
    if (!payload.isValidUtf8())
        return std::nullopt;
    const auto object = parseJsonObject(payload);
    if (!object || object->isEmpty())
        return std::nullopt;
    const QJsonValue type = object->value(QLatin1StringView("type"));
    if (!type.isString())
        return std::nullopt;
    return AgentMessage{type.toString(), *object};
}

QByteArray encodeTextMessage(const QString &text)
{
    const QJsonObject message{{QStringLiteral("type"), QStringLiteral("text_message")}, {QStringLiteral("text"), text}};
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

QString agentErrorText(const QJsonObject &message)
{
    const QString text = stringOr(message, QLatin1StringView("message")).trimmed();
    return text.isEmpty() ? QStringLiteral("Voice agent error") : text;
}

TextAck TextAck::read(const QJsonObject &ack)
{
    const QJsonValue truncated = ack.value(QLatin1StringView("truncated"));
    // Only a JSON true counts as truncated; 1 or "true" reads as false. Likewise a chars_in of
    // 12.7 reads as 12, and the string "12" as 0.
    return TextAck{truncated.isBool() && truncated.toBool(), integerOf(ack.value(QLatin1StringView("chars_in"))),
                   integerOf(ack.value(QLatin1StringView("chars_out")))};
}

AvatarReady AvatarReady::read(const QJsonObject &ready)
{
    return AvatarReady{stringOr(ready, QLatin1StringView("mode")).toLower(),
                       stringOr(ready, QLatin1StringView("livekit_url")).trimmed(),
                       stringOr(ready, QLatin1StringView("livekit_client_token")).trimmed()};
}

void TextMessageState::apply(const AgentMessage &message)
{
    // Redacts before shortening, since a secret cut at the limit might no longer be recognised.
    // Only the kept list is bounded: the 201st message sets typesDropped to 1 and is still acted
    // on below, by its full type.
    if (types.size() < kMaxTypes)
        types << text::shorten(redactHeldSecrets(message.type), kMaxTypeChars);
    else
        ++typesDropped;

    const QString &type = message.type;
    if (type == QLatin1String("agent_ready")) {
        agentReady = true;
    } else if (type == QLatin1String("agent_state")) {
        // Latches: a later state other than "speaking" does not clear the flag, only resetAnswers
        // does.
        if (stringOr(message.object, QLatin1StringView("state")).toLower() == QLatin1String("speaking"))
            speaking = true;
    } else if (type == QLatin1String("agent_speech_committed")) {
        const QString text = stringOr(message.object, QLatin1StringView("text")).trimmed();
        // A blank commit leaves the earlier speech in place; a later one with text replaces it.
        if (!text.isEmpty())
            speech = text;
    } else if (type == QLatin1String("agent_error")) {
        error = agentErrorText(message.object);
    } else if (type == QLatin1String("text_message_ack")) {
        textAck = message.object;
        // Set apart from textAck because it survives resetAnswers, and so still tells that an
        // acknowledgement came at some time.
        sawTextAckType = true;
    }
}

void TextMessageState::resetAnswers()
{
    speech.reset();
    error.reset();
    textAck.reset();
    speaking = false;
}

QString TextMessageState::typesText() const
{
    // After 203 messages this gives the 200 kept types followed by ",…+3".
    QString text = types.join(QLatin1Char(','));
    if (typesDropped > 0)
        text += QStringLiteral(",\u2026+%1").arg(typesDropped);
    return text;
}

void PersonAvatarState::apply(const AgentMessage &message)
{
    // The two fields are independent: an error does not erase an earlier avatar_ready, nor the
    // reverse, and a repeated message replaces its predecessor.
    if (message.type == QLatin1String("agent_error"))
        agentError = agentErrorText(message.object);
    else if (message.type == QLatin1String("avatar_ready"))
        avatarReady = message.object;
}

} // namespace velk::DiagLiveKitClient
