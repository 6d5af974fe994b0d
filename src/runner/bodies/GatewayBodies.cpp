#include "GatewayBodies.h"

#include "Outcomes.h"

#include "probes/ProbeService.h"

namespace velk::bodies {

QCoro::Task<CheckOutcome> gatewayHealth(CheckContext context)
{
    co_return passThrough(co_await context.probes.gatewayHealth(context.gatewayBaseURL, context.token));
}

} // namespace velk::bodies
