#include "Dispatch.h"

#include "AvatarBodies.h"
#include "GatewayBodies.h"
#include "KeyAndCloudBodies.h"
#include "RoomBodies.h"
#include "TeardownBody.h"
#include "VoiceBodies.h"
#include "WebRTCBodies.h"

#include <QtGlobal>

namespace velk::bodies {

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
    case DiagCheckID::WebrtcStack: return webrtcStack(context);
    case DiagCheckID::WebrtcSFUTCP: return webrtcSFUTCP(context);
    case DiagCheckID::WebrtcReadyDetail: return webrtcReadyDetail(context);
    case DiagCheckID::WebrtcListRooms: return webrtcListRooms(context);
    case DiagCheckID::WebrtcVoiceREST: return webrtcVoiceREST(context);
    case DiagCheckID::WebrtcCreateVerify: return webrtcCreateVerify(context);
    case DiagCheckID::WebrtcClientSequence: return webrtcClientSequence(context);
    case DiagCheckID::WebrtcClientJoin: return webrtcClientJoin(context);
    case DiagCheckID::WebrtcAgentJoin: return webrtcAgentJoin(context);
    case DiagCheckID::WebrtcMediaStats: return webrtcMediaStats(context);
    case DiagCheckID::WebrtcTextMessage: return webrtcTextMessage(context);
    case DiagCheckID::AvatarPersonStart: return avatarPersonStart(context);
    case DiagCheckID::PortsCleanup: return portsCleanup(context);
    }
    Q_UNREACHABLE();
}

} // namespace velk::bodies
