#pragma once

#include "CheckContext.h"

#include <QCoroTask>

namespace velk::bodies {

// Runs the body of one check: one line per check of the catalogue.
QCoro::Task<CheckOutcome> execute(DiagCheckID id, CheckContext context);

} // namespace velk::bodies
