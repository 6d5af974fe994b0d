#include "VoiceReadyStatus.h"

#include "gatewayapi/VoiceReadyReply.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace velk {

namespace {

const QString kLocalSFU = QStringLiteral("ws://127.0.0.1:7880");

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
        && livekitURL.normalized(QString::NormalizationForm_C)
        == other.livekitURL.normalized(QString::NormalizationForm_C);
}

VoiceReadyStatus decodeVoiceReady(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw VoiceReadyDecodeError(error.errorString());
    if (!document.isObject())
        return VoiceReadyStatus::empty();
    // Snake case only: a flag counts when it holds true.
    const VoiceReadyReply reply = VoiceReadyReply::read(document.object(), VoiceReadyReply::Spelling::SnakeCase);
    VoiceReadyStatus status;
    status.gateway = reply.gateway.value_or(false);
    status.livekitConfigured = reply.livekitConfigured.value_or(false);
    status.livekitReachable = reply.livekitReachable.value_or(false);
    status.openaiConfigured = reply.openaiConfigured.value_or(false);
    status.agentReady = reply.agentReady.value_or(false);
    status.ready = reply.ready.value_or(false);
    status.detail = reply.detail.value_or(QString());
    status.livekitURL = reply.livekitURL.value_or(kLocalSFU);
    return status;
}

} // namespace velk
