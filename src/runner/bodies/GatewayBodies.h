#pragma once

#include "CheckContext.h"

#include <QCoroTask>

// The gateway and database checks.
namespace velk::bodies {

// gateway.health: the health probe against the gateway's base address.
QCoro::Task<CheckOutcome> gatewayHealth(CheckContext context);

} // namespace velk::bodies
