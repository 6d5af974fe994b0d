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

} // namespace velk
