#include "WebRTCBodies.h"

#include "GatewayBodies.h"
#include "Outcomes.h"

#include "probes/ProbeService.h"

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

    if (context.runner.startGatewayIfNeeded()) {
        const bool healthy = co_await healthQuick(context);
        if (!healthy)
            co_await gateway.ensureRunning(context.token, context.stepLog);
    }
    const bool healthy = co_await healthQuick(context);
    if (!healthy) {
        co_return CheckOutcome{DiagStatus::Fail,
                               QStringLiteral("Duvo gateway is not running \u2014 fix gateway.start first"),
                               gateway.lastMessage()};
    }
    if (context.runner.startWebRTCStack()) {
        co_await gateway.recycleForVoiceWebRTC(context.token, context.stepLog);
        const bool healthyAfterRecycle = co_await healthQuick(context);
        if (!healthyAfterRecycle)
            co_return CheckOutcome{DiagStatus::Fail, QStringLiteral("Duvo gateway unhealthy after WebRTC recycle"),
                                   gateway.lastMessage()};
    }

    if (context.runner.startWebRTCStack()) {
        const bool ready = co_await voice.ensureStack(*key, kStackWaitSeconds, context.token, context.stepLog);
        const VoiceReadyStatus status = voice.readyStatus();
        const QStringList log{voice.lastMessage(),
                              QStringLiteral("ready=") + flagText(status.ready),
                              QStringLiteral("livekit_reachable=") + flagText(status.livekitReachable),
                              QStringLiteral("openai_configured=") + flagText(status.openaiConfigured),
                              QStringLiteral("agent_ready=") + flagText(status.agentReady),
                              status.detail};
        const QString summary = status.summary();
        co_return CheckOutcome{ready ? DiagStatus::Pass : DiagStatus::Fail,
                               summary.isEmpty() ? voice.lastMessage() : summary, log.join(QLatin1Char('\n'))};
    }

    // Look only.
    const std::optional<VoiceReadyStatus> status = co_await voice.fetchReady();
    if (status && status->ready)
        co_return CheckOutcome{DiagStatus::Pass, status->summary(), status->detail};
    co_return CheckOutcome{DiagStatus::Fail, QStringLiteral("WebRTC start disabled and /voice/ready not ready"),
                           voice.lastMessage()};
}

QCoro::Task<std::optional<CheckOutcome>> gatewayPrologue(CheckContext context)
{
    if (context.runner.startGatewayIfNeeded()) {
        const bool healthy = co_await healthQuick(context);
        if (!healthy)
            co_await context.gateway.ensureRunning(context.token, context.stepLog);
    }
    const bool healthy = co_await healthQuick(context);
    std::optional<CheckOutcome> skip;
    if (!healthy) {
        skip = CheckOutcome{DiagStatus::Skip, QStringLiteral("Skipped \u2014 Duvo gateway not healthy"),
                            context.gateway.lastMessage()};
        co_return skip;
    }
    if (context.runner.startWebRTCStack())
        co_await ensureWebRTCForDeeperChecks(context);
    co_return skip;
}

QCoro::Task<void> ensureWebRTCForDeeperChecks(CheckContext context)
{
    if (!context.voiceStack)
        co_return;
    const bool healthy = co_await healthQuick(context);
    if (!healthy)
        co_return;
    const DiagStatus stack = context.runner.result(DiagCheckID::WebrtcStack).status;
    if (stack == DiagStatus::Fail || stack == DiagStatus::Skip)
        co_return;
    const std::optional<VoiceReadyStatus> ready = co_await context.voiceStack->fetchReady();
    if (ready && ready->ready)
        co_return;
    const std::optional<QString> key = context.keys.openAI();
    if (!key || key->isEmpty())
        co_return;
    if (stack == DiagStatus::Pass)
        co_return;
    co_await context.gateway.recycleForVoiceWebRTC(context.token, context.stepLog);
    const bool healthyAfterRecycle = co_await healthQuick(context);
    if (!healthyAfterRecycle)
        co_return;
    co_await context.voiceStack->ensureStack(*key, kStackWaitSeconds, context.token, context.stepLog);
}

QCoro::Task<CheckOutcome> webrtcSFUTCP(CheckContext context)
{
    const std::optional<CheckOutcome> skip = co_await gatewayPrologue(context);
    if (skip)
        co_return *skip;
    co_return passThrough(
        co_await context.probes.liveKitSFUTCP(QStringLiteral("127.0.0.1"), context.ports.sfu, context.token));
}

QCoro::Task<CheckOutcome> webrtcReadyDetail(CheckContext context)
{
    const std::optional<CheckOutcome> skip = co_await gatewayPrologue(context);
    if (skip)
        co_return *skip;
    co_return passThrough(co_await context.probes.voiceReadyDetail(context.gateway.baseURL(), context.token));
}

QCoro::Task<CheckOutcome> webrtcListRooms(CheckContext context)
{
    const std::optional<CheckOutcome> skip = co_await gatewayPrologue(context);
    if (skip)
        co_return *skip;
    // The room names are not looked at.
    const DiagProbes::VoiceRoomList rooms = co_await context.probes.listVoiceRooms(context.gateway.baseURL(),
                                                                                   context.token);
    co_return passThrough(rooms);
}

QCoro::Task<CheckOutcome> webrtcVoiceREST(CheckContext context)
{
    const std::optional<CheckOutcome> skip = co_await gatewayPrologue(context);
    if (skip)
        co_return *skip;
    co_return passThrough(
        co_await context.probes.plenClientRoomSequence(context.gateway.baseURL(), false, context.token));
}

QCoro::Task<CheckOutcome> webrtcCreateVerify(CheckContext context)
{
    const std::optional<CheckOutcome> skip = co_await gatewayPrologue(context);
    if (skip)
        co_return *skip;
    co_return passThrough(co_await context.probes.createRoomAndVerifyListed(context.gateway.baseURL(), context.token));
}

QCoro::Task<CheckOutcome> webrtcClientSequence(CheckContext context)
{
    const std::optional<CheckOutcome> skip = co_await gatewayPrologue(context);
    if (skip)
        co_return *skip;
    co_return passThrough(
        co_await context.probes.plenClientRoomSequence(context.gateway.baseURL(), true, context.token));
}

} // namespace velk::bodies
