#include "Health.h"

#include "probes/ProbeService.h"

namespace velk::bodies {

QCoro::Task<bool> healthQuick(CheckContext context)
{
    bool ok = false;
    try {
        ok = (co_await context.probes.gatewayHealth(context.gatewayBaseURL, context.token)).ok;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        ok = false;
    }
    co_return ok;
}

} // namespace velk::bodies
