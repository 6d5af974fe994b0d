#include "Health.h"

#include "probes/ProbeService.h"
#include "services/gateway/GatewaySupervisor.h"

namespace velk::bodies {

QCoro::Task<bool> healthQuick(CheckContext context)
{
    bool ok = false;
    const QString base = context.gateway.baseURL();
    try {
        ok = (co_await context.probes.gatewayHealth(base, context.token)).ok;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        ok = false;
    }
    co_return ok;
}

} // namespace velk::bodies
