#include "Dispatch.h"

#include "AvatarBodies.h"
#include "GatewayBodies.h"
#include "KeyAndCloudBodies.h"
#include "VoiceBodies.h"

namespace velk::bodies {

QCoro::Task<CheckOutcome> notAvailable(CheckContext)
{
    co_return CheckOutcome{DiagStatus::Fail, QStringLiteral("Not available in this build"), QString()};
}

QCoro::Task<CheckOutcome> execute(DiagCheckID id, CheckContext context)
{
    switch (id) {
    case DiagCheckID::UpdateHost: return updateHost(context);
    case DiagCheckID::KeysEnv: return keysEnv(context);
    case DiagCheckID::OpenaiHTTP: return openaiHTTP(context);
    case DiagCheckID::OpenRouterHTTP: return openRouterHTTP(context);
    case DiagCheckID::GatewayStart: return gatewayStart(context);
    case DiagCheckID::GatewayHealth: return gatewayHealth(context);
    case DiagCheckID::Database: return database(context);
    case DiagCheckID::QueryBasic: return queryBasic(context);
    case DiagCheckID::VoiceWS: return voiceWS(context);
    case DiagCheckID::KeysLiveAvatar: return keysLiveAvatar(context);
    case DiagCheckID::LiveAvatarHTTP: return liveAvatarHTTP(context);
    case DiagCheckID::LiveAvatarStart: return liveAvatarStart(context);
    case DiagCheckID::LiveAvatarSpeakSession: return liveAvatarSpeakSession(context);
    case DiagCheckID::HeyGenSignaling: return heyGenSignaling(context);
    case DiagCheckID::WebrtcStack: return notAvailable(context);
    case DiagCheckID::WebrtcSFUTCP: return notAvailable(context);
    case DiagCheckID::WebrtcReadyDetail: return notAvailable(context);
    case DiagCheckID::WebrtcListRooms: return notAvailable(context);
    case DiagCheckID::WebrtcVoiceREST: return notAvailable(context);
    case DiagCheckID::WebrtcCreateVerify: return notAvailable(context);
    case DiagCheckID::WebrtcClientSequence: return notAvailable(context);
    case DiagCheckID::WebrtcClientJoin: return notAvailable(context);
    case DiagCheckID::WebrtcAgentJoin: return notAvailable(context);
    case DiagCheckID::WebrtcMediaStats: return notAvailable(context);
    case DiagCheckID::WebrtcTextMessage: return notAvailable(context);
    case DiagCheckID::AvatarPersonStart: return notAvailable(context);
    case DiagCheckID::PortsCleanup: return notAvailable(context);
    }
    return notAvailable(context);
}

} // namespace velk::bodies
