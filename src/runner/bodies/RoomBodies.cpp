#include "RoomBodies.h"

#include "Outcomes.h"
#include "WebRTCBodies.h"

#include "rooms/RoomProbeService.h"
#include "services/gateway/GatewaySupervisor.h"
#include "services/secrets/KeySource.h"
#include "services/voice/VoiceStackSupervisor.h"

#include <QStringList>

namespace velk::bodies {

namespace {

constexpr double kAgentRestartWaitSeconds = 8;

CheckOutcome roomProbesUnavailable()
{
    return CheckOutcome{DiagStatus::Fail, QStringLiteral("Room probes unavailable"), QString()};
}

CheckOutcome failedWith(const ProbeResult &result)
{
    return CheckOutcome{DiagStatus::Fail, result.detail, result.log};
}

// The first attempt's log, the restart's result, then the supervisor's last
// message and the agent hint read after it; empty parts are left out.
QString restartLog(const QString &firstLog, bool restarted, const VoiceStackSupervisor &voice)
{
    const QStringList parts{firstLog,
                            QStringLiteral("agent_recycle=")
                                + (restarted ? QStringLiteral("true") : QStringLiteral("false")),
                            voice.lastMessage(), voice.agentFailureHint()};
    QStringList kept;
    for (const QString &part : parts) {
        if (!part.isEmpty())
            kept << part;
    }
    return kept.join(QLatin1Char('\n'));
}

QCoro::Task<CheckOutcome> agentCheck(CheckContext context, AgentRoundTrip roundTrip)
{
    const std::optional<CheckOutcome> skip = co_await gatewayPrologue(context);
    if (skip)
        co_return *skip;
    co_return co_await runAgentPathCheck(context, roundTrip);
}

} // namespace

QCoro::Task<CheckOutcome> webrtcClientJoin(CheckContext context)
{
    const std::optional<CheckOutcome> skip = co_await gatewayPrologue(context);
    if (skip)
        co_return *skip;
    if (!context.rooms)
        co_return roomProbesUnavailable();
    co_return passThrough(co_await context.rooms->clientJoinRoundTrip(context.gateway.baseURL()));
}

QCoro::Task<CheckOutcome> runAgentPathCheck(CheckContext context, AgentRoundTrip roundTrip)
{
    if (!context.rooms)
        co_return roomProbesUnavailable();
    if (!context.voiceStack)
        co_return CheckOutcome{DiagStatus::Fail, QStringLiteral("Voice stack supervisor unavailable"), QString()};
    RoomProbeService &rooms = *context.rooms;
    VoiceStackSupervisor &voice = *context.voiceStack;

    const QString firstHint = voice.agentFailureHint();
    const QString firstBase = context.gateway.baseURL();
    const ProbeResult first = co_await (rooms.*roundTrip)(firstBase, firstHint);
    if (first.ok)
        co_return passThrough(first);
    if (!context.runner.startWebRTCStack())
        co_return failedWith(first);
    const std::optional<QString> key = context.keys.openAI();
    if (!key || key->isEmpty())
        co_return failedWith(first);

    const bool restarted = co_await voice.recycleAgent(*key, kAgentRestartWaitSeconds, context.token, context.stepLog);
    const QString log = restartLog(first.log, restarted, voice);
    if (!restarted)
        co_return CheckOutcome{DiagStatus::Fail, first.detail, log};

    const QString retryHint = voice.agentFailureHint();
    const QString retryBase = context.gateway.baseURL();
    const ProbeResult retry = co_await (rooms.*roundTrip)(retryBase, retryHint);
    const QString finalLog = log + QStringLiteral("\n--- retry ---\n") + retry.log;
    co_return CheckOutcome{retry.ok ? DiagStatus::Pass : DiagStatus::Fail, retry.detail, finalLog};
}

QCoro::Task<CheckOutcome> webrtcAgentJoin(CheckContext context)
{
    return agentCheck(context, &RoomProbeService::agentJoinRoundTrip);
}

QCoro::Task<CheckOutcome> webrtcMediaStats(CheckContext context)
{
    return agentCheck(context, &RoomProbeService::mediaStatsRoundTrip);
}

QCoro::Task<CheckOutcome> webrtcTextMessage(CheckContext context)
{
    return agentCheck(context, &RoomProbeService::textMessageRoundTrip);
}

QCoro::Task<CheckOutcome> avatarPersonStart(CheckContext context)
{
    const std::optional<QString> key = context.keys.heyGen();
    if (!key || key->isEmpty())
        co_return CheckOutcome{DiagStatus::Skip, QStringLiteral("Skipped \u2014 no LiveAvatar key (Person optional)"),
                               QString()};
    const std::optional<CheckOutcome> skip = co_await gatewayPrologue(context);
    if (skip)
        co_return *skip;
    if (!context.rooms)
        co_return roomProbesUnavailable();
    co_return passThrough(co_await context.rooms->personAvatarStartRoundTrip(context.gateway.baseURL()));
}

} // namespace velk::bodies
