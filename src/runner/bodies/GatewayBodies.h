#pragma once

#include "CheckContext.h"
#include "Health.h"

#include <QCoroTask>

// The gateway and database checks, and the quick look at the gateway's
// store that other bodies share (the health look is in Health.h).
namespace velk::bodies {

// Whether the gateway keeps its store inside its own installation folder
// (judged on the beginning of the store reply); false when the probe throws.
QCoro::Task<bool> storePathIsBundled(CheckContext context);

// gateway.start: with the start switch off only looks; on, ensures the
// gateway runs and restarts it when its data lies in its installation.
QCoro::Task<CheckOutcome> gatewayStart(CheckContext context);

// gateway.health: the health probe against the gateway's base address.
QCoro::Task<CheckOutcome> gatewayHealth(CheckContext context);

// database: the store probe, with forced restarts when the switch is on and
// the gateway is down or keeps its data in its installation.
QCoro::Task<CheckOutcome> database(CheckContext context);

} // namespace velk::bodies
