/*
 * Connects the ProbeService interface to the free probe functions in DiagProbes. Each method
 * passes its arguments on and returns the task it gets back, without awaiting it, so results,
 * exceptions and cancellation are those of the underlying probe. Probes that talk to the gateway
 * or the SFU get their address from the caller; those for outside services also receive the stored
 * endpoints.
 */
#include "ProbeService.h"

#include "probes/avatar/HeyGenSignaling.h"
#include "probes/avatar/LiveAvatarProbes.h"
#include "probes/cloud/OpenAIProbes.h"
#include "probes/cloud/OpenRouterProbes.h"
#include "probes/gateway/GatewayProbes.h"

namespace velk {

// This is a plain function and not a coroutine: it has no co_await or co_return, so no second
// coroutine frame is made. The string and the token are this method's own by-value parameters,
// which is why they can be moved on.
QCoro::Task<ProbeResult> LiveProbes::gatewayHealth(QString baseURL, CancelToken token)
{
    return DiagProbes::gatewayHealth(std::move(baseURL), std::move(token));
}

QCoro::Task<ProbeResult> LiveProbes::openRouterKeyViaGateway(QString baseURL, CancelToken token)
{
    return DiagProbes::openRouterKeyViaGateway(std::move(baseURL), std::move(token));
}

QCoro::Task<ProbeResult> LiveProbes::storeStatus(QString baseURL, CancelToken token)
{
    return DiagProbes::storeStatus(std::move(baseURL), std::move(token));
}

QCoro::Task<ProbeResult> LiveProbes::voiceReadyDetail(QString baseURL, CancelToken token)
{
    return DiagProbes::voiceReadyDetail(std::move(baseURL), std::move(token));
}

QCoro::Task<DiagProbes::VoiceRoomList> LiveProbes::listVoiceRooms(QString baseURL, CancelToken token)
{
    return DiagProbes::listVoiceRooms(std::move(baseURL), std::move(token));
}

QCoro::Task<ProbeResult> LiveProbes::createRoomAndVerifyListed(QString baseURL, CancelToken token)
{
    return DiagProbes::createRoomAndVerifyListed(std::move(baseURL), std::move(token));
}

QCoro::Task<ProbeResult> LiveProbes::plenClientRoomSequence(QString baseURL, bool verifyListed, CancelToken token)
{
    return DiagProbes::plenClientRoomSequence(std::move(baseURL), verifyListed, std::move(token));
}

// The host must be dotted IPv4 text, since the probe behind this does no name lookup.
QCoro::Task<ProbeResult> LiveProbes::liveKitSFUTCP(QString host, int port, CancelToken token)
{
    return DiagProbes::liveKitSFUTCP(std::move(host), port, std::move(token));
}

QCoro::Task<ProbeResult> LiveProbes::openAIModels(QString apiKey, CancelToken token)
{
    return DiagProbes::openAIModels(std::move(apiKey), m_endpoints, std::move(token));
}

QCoro::Task<ProbeResult> LiveProbes::openRouterKeyDirect(QString apiKey, CancelToken token)
{
    return DiagProbes::openRouterKeyDirect(std::move(apiKey), m_endpoints, std::move(token));
}

QCoro::Task<ProbeResult> LiveProbes::basicChatCompletion(QString apiKey, CancelToken token)
{
    return DiagProbes::basicChatCompletion(std::move(apiKey), m_endpoints, std::move(token));
}

QCoro::Task<ProbeResult> LiveProbes::realtimeTextRoundTrip(QString apiKey, CancelToken token)
{
    return DiagProbes::realtimeTextRoundTrip(std::move(apiKey), m_endpoints, std::move(token));
}

QCoro::Task<ProbeResult> LiveProbes::liveAvatarTokenProbe(QString apiKey, CancelToken token)
{
    return DiagProbes::liveAvatarTokenProbe(std::move(apiKey), m_endpoints, std::move(token));
}

QCoro::Task<ProbeResult> LiveProbes::liveAvatarStartProbe(QString apiKey, CancelToken token)
{
    return DiagProbes::liveAvatarStartProbe(std::move(apiKey), m_endpoints, std::move(token));
}

QCoro::Task<DiagProbes::LiveAvatarBootstrap> LiveProbes::liveAvatarSessionBootstrap(QString apiKey, CancelToken token)
{
    return DiagProbes::liveAvatarSessionBootstrap(std::move(apiKey), m_endpoints, std::move(token));
}

QCoro::Task<void> LiveProbes::liveAvatarStopSession(QString sessionId, QString sessionToken, CancelToken token)
{
    return DiagProbes::liveAvatarStopSession(std::move(sessionId), std::move(sessionToken), m_endpoints,
                                             std::move(token));
}

// The socket goes to the given wsURL. The endpoints only supply the Origin header and the
// signalling host named in the advice text.
QCoro::Task<ProbeResult> LiveProbes::liveAvatarSpeakSessionProbe(QString wsURL, double timeoutSeconds,
                                                                 CancelToken token)
{
    return DiagProbes::liveAvatarSpeakSessionProbe(std::move(wsURL), timeoutSeconds, m_endpoints, std::move(token));
}

// The probe takes its endpoints by value, so the running task works on its own copy and does not
// refer back to this object. The proxy route is left at its default.
QCoro::Task<ProbeResult> LiveProbes::heyGenSignalingProbe(CancelToken token)
{
    return DiagProbes::heyGenSignalingProbe(m_endpoints, std::move(token));
}

} // namespace velk
