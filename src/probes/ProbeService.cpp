#include "ProbeService.h"

#include "GatewayProbes.h"

namespace velk {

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

QCoro::Task<ProbeResult> LiveProbes::liveKitSFUTCP(QString host, int port, CancelToken token)
{
    return DiagProbes::liveKitSFUTCP(std::move(host), port, std::move(token));
}

QCoro::Task<DiagProbes::TcpConnectResult> LiveProbes::tcpConnect(QString host, int port, int timeoutSeconds,
                                                                 CancelToken token)
{
    return DiagProbes::tcpConnect(std::move(host), port, timeoutSeconds, std::move(token));
}

} // namespace velk
