#include "WebRTCBodies.h"

#include "GatewayBodies.h"

#include "services/gateway/GatewaySupervisor.h"
#include "services/secrets/KeySource.h"
#include "services/voice/VoiceStackSupervisor.h"

namespace velk::bodies {

namespace {

constexpr double kStackWaitSeconds = 8;

QString flagText(bool on)
{
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

QCoro::Task<CheckOutcome> webrtcStack(CheckContext context)
{
    const std::optional<QString> key = context.keys.openAI();
    if (!key || key->isEmpty())
        co_return CheckOutcome{DiagStatus::Fail, QStringLiteral("OPENAI_API_KEY missing"), QString()};
    if (!context.voiceStack)
        co_return CheckOutcome{DiagStatus::Fail, QStringLiteral("Voice stack supervisor unavailable"), QString()};
    GatewaySupervisor &gateway = context.gateway;
    VoiceStackSupervisor &voice = *context.voiceStack;

    if (context.runner.startGatewayIfNeeded() && !co_await healthQuick(context))
        co_await gateway.ensureRunning();
    if (!co_await healthQuick(context)) {
        co_return CheckOutcome{DiagStatus::Fail, QStringLiteral("Duvo gateway is not running \u2014 fix gateway.start first"),
                               gateway.lastMessage()};
    }
    if (context.runner.startWebRTCStack()) {
        co_await gateway.recycleForVoiceWebRTC();
        if (!co_await healthQuick(context))
            co_return CheckOutcome{DiagStatus::Fail, QStringLiteral("Duvo gateway unhealthy after WebRTC recycle"), gateway.lastMessage()};
    }

    if (context.runner.startWebRTCStack()) {
        const bool ready = co_await voice.ensureStack(*key, kStackWaitSeconds, context.token);
        const VoiceReadyStatus status = voice.readyStatus();
        const QStringList log{voice.lastMessage(),
                              QStringLiteral("ready=") + flagText(status.ready),
                              QStringLiteral("livekit_reachable=") + flagText(status.livekitReachable),
                              QStringLiteral("openai_configured=") + flagText(status.openaiConfigured),
                              QStringLiteral("agent_ready=") + flagText(status.agentReady),
                              status.detail};
        const QString summary = status.summary();
        co_return CheckOutcome{ready ? DiagStatus::Pass : DiagStatus::Fail, summary.isEmpty() ? voice.lastMessage() : summary,
                               log.join(QLatin1Char('\n'))};
    }

    // Look only.
    const std::optional<VoiceReadyStatus> status = co_await voice.fetchReady();
    if (status && status->ready)
        co_return CheckOutcome{DiagStatus::Pass, status->summary(), status->detail};
    co_return CheckOutcome{DiagStatus::Fail, QStringLiteral("WebRTC start disabled and /voice/ready not ready"), voice.lastMessage()};
}

} // namespace velk::bodies
