#include "CheckBodies.h"

#include "DiagRunner.h"

#include "probes/DiagProbes.h"

namespace velk {

CheckOutcome CheckBodies::passThrough(const ProbeResult &result)
{
    return CheckOutcome{result.ok ? DiagStatus::Pass : DiagStatus::Fail, result.detail, result.log};
}

CheckOutcome CheckBodies::notAvailable()
{
    return CheckOutcome{DiagStatus::Fail, QStringLiteral("Not available in this build"), QString()};
}

QCoro::Task<CheckOutcome> CheckBodies::execute(DiagCheckID id, CancelToken token)
{
    switch (id) {
    case DiagCheckID::UpdateHost:
    case DiagCheckID::KeysEnv:
    case DiagCheckID::OpenaiHTTP:
    case DiagCheckID::OpenRouterHTTP:
    case DiagCheckID::GatewayHealth:
        co_return passThrough(co_await DiagProbes::gatewayHealth(m_runner.gatewayBaseURL(), token));
    case DiagCheckID::GatewayStart:
    case DiagCheckID::Database:
    case DiagCheckID::QueryBasic:
    case DiagCheckID::VoiceWS:
    case DiagCheckID::KeysLiveAvatar:
    case DiagCheckID::LiveAvatarHTTP:
    case DiagCheckID::LiveAvatarStart:
    case DiagCheckID::LiveAvatarSpeakSession:
    case DiagCheckID::HeyGenSignaling:
    case DiagCheckID::WebrtcStack:
    case DiagCheckID::WebrtcSFUTCP:
    case DiagCheckID::WebrtcReadyDetail:
    case DiagCheckID::WebrtcListRooms:
    case DiagCheckID::WebrtcVoiceREST:
    case DiagCheckID::WebrtcCreateVerify:
    case DiagCheckID::WebrtcClientSequence:
    case DiagCheckID::WebrtcClientJoin:
    case DiagCheckID::WebrtcAgentJoin:
    case DiagCheckID::WebrtcMediaStats:
    case DiagCheckID::WebrtcTextMessage:
    case DiagCheckID::AvatarPersonStart:
    case DiagCheckID::PortsCleanup:
        co_return notAvailable();
    }
    co_return notAvailable();
}

} // namespace velk
