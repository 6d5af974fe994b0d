#pragma once

#include "CheckContext.h"

#include <QCoroTask>

namespace velk::bodies {

// A yes/no look at the local gateway: the health probe's ok, false when the
// probe fails to get a reply. A cancelled check leaves at once (the
// cancellation is passed on). Starts nothing and writes no row.
QCoro::Task<bool> healthQuick(CheckContext context);

} // namespace velk::bodies
