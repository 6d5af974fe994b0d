#include "GatewayBodies.h"

#include "Outcomes.h"

#include "probes/ProbeService.h"
#include "probes/gateway/GatewayProbes.h"
#include "services/gateway/GatewaySupervisor.h"

namespace velk::bodies {

QCoro::Task<bool> storePathIsBundled(CheckContext context)
{
    try {
        const ProbeResult result = co_await context.probes.storeStatus(context.gateway.baseURL(), context.token);
        co_return DiagProbes::storeDataPathLooksBundled(result.log);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<CheckOutcome> gatewayStart(CheckContext context)
{
    GatewaySupervisor &gateway = context.gateway;
    if (!context.runner.startGatewayIfNeeded()) {
        // Look only, never start.
        const bool healthy = co_await healthQuick(context);
        co_return healthy ? CheckOutcome{DiagStatus::Pass, QStringLiteral("Skipped start; gateway already healthy"),
                                         gateway.lastMessage()}
                          : CheckOutcome{DiagStatus::Fail, QStringLiteral("Start gateway disabled and /health not OK"),
                                         gateway.lastMessage()};
    }

    co_await gateway.ensureRunning(context.token, context.stepLog);
    if (co_await storePathIsBundled(context))
        co_await gateway.forceRestart(context.token, context.stepLog);
    const bool healthy = co_await healthQuick(context);
    QString message = gateway.lastMessage();
    if (!healthy && message.isEmpty())
        message = QStringLiteral("Gateway did not become healthy");
    // Asked every time; the answer matters only for a healthy gateway.
    const bool stillBundled = co_await storePathIsBundled(context);

    if (!healthy)
        co_return CheckOutcome{DiagStatus::Fail, message, gateway.lastMessage()};
    if (stillBundled)
        co_return CheckOutcome{DiagStatus::Fail, QStringLiteral("Still on bundled gateway data path after restart"),
                               message};
    co_return CheckOutcome{DiagStatus::Pass, message + QStringLiteral(" \u00b7 data \u2192 Application Support"),
                           gateway.lastMessage()};
}

QCoro::Task<CheckOutcome> gatewayHealth(CheckContext context)
{
    co_return passThrough(co_await context.probes.gatewayHealth(context.gateway.baseURL(), context.token));
}

QCoro::Task<CheckOutcome> database(CheckContext context)
{
    GatewaySupervisor &gateway = context.gateway;
    if (context.runner.startGatewayIfNeeded()) {
        const bool healthy = co_await healthQuick(context);
        const bool bundled = co_await storePathIsBundled(context);
        if (!healthy || bundled)
            co_await gateway.forceRestart(context.token, context.stepLog);
    }

    const ProbeResult first = co_await context.probes.storeStatus(gateway.baseURL(), context.token);
    if (first.ok)
        co_return passThrough(first);
    // One more try after a restart when the store still lives in the installation.
    if (DiagProbes::storeDataPathLooksBundled(first.log) && context.runner.startGatewayIfNeeded()) {
        co_await gateway.forceRestart(context.token, context.stepLog);
        co_return passThrough(co_await context.probes.storeStatus(gateway.baseURL(), context.token));
    }
    co_return passThrough(first);
}

} // namespace velk::bodies
