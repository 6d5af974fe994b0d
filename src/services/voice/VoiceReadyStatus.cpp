#include "VoiceReadyStatus.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace velk {

namespace {

const QString kLocalSFU = QStringLiteral("ws://127.0.0.1:7880");

bool flag(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    return value.isBool() && value.toBool();
}

} // namespace

const VoiceReadyStatus &VoiceReadyStatus::empty()
{
    static const VoiceReadyStatus value;
    return value;
}

VoiceReadyStatus VoiceReadyStatus::failure(const QString &message)
{
    VoiceReadyStatus status;
    status.detail = message;
    return status;
}

QString VoiceReadyStatus::summary() const
{
    if (ready)
        return QStringLiteral("WebRTC gateway ready");
    if (!detail.isEmpty())
        return detail;
    if (!livekitConfigured)
        return QStringLiteral("WebRTC not configured");
    if (!livekitReachable)
        return QStringLiteral("Starting WebRTC SFU\u2026");
    if (!openaiConfigured)
        return QStringLiteral("OpenAI key required");
    if (!agentReady)
        return QStringLiteral("Agent offline");
    return QStringLiteral("Starting WebRTC stack\u2026");
}

bool VoiceReadyStatus::operator==(const VoiceReadyStatus &other) const
{
    return gateway == other.gateway && livekitConfigured == other.livekitConfigured
        && livekitReachable == other.livekitReachable && openaiConfigured == other.openaiConfigured
        && agentReady == other.agentReady && ready == other.ready
        && detail.normalized(QString::NormalizationForm_C) == other.detail.normalized(QString::NormalizationForm_C)
        && livekitURL.normalized(QString::NormalizationForm_C) == other.livekitURL.normalized(QString::NormalizationForm_C);
}

VoiceReadyStatus decodeVoiceReady(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw VoiceReadyDecodeError(error.errorString());
    if (!document.isObject())
        return VoiceReadyStatus::empty();
    const QJsonObject object = document.object();
    VoiceReadyStatus status;
    status.gateway = flag(object, QLatin1StringView("gateway"));
    status.livekitConfigured = flag(object, QLatin1StringView("livekit_configured"));
    status.livekitReachable = flag(object, QLatin1StringView("livekit_reachable"));
    status.openaiConfigured = flag(object, QLatin1StringView("openai_configured"));
    status.agentReady = flag(object, QLatin1StringView("agent_ready"));
    status.ready = flag(object, QLatin1StringView("ready"));
    const QJsonValue detail = object.value(QLatin1StringView("detail"));
    status.detail = detail.isString() ? detail.toString() : QString();
    const QJsonValue url = object.value(QLatin1StringView("livekit_url"));
    status.livekitURL = url.isString() ? url.toString() : kLocalSFU;
    return status;
}

} // namespace velk
