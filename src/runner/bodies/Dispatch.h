#pragma once

#include "CheckContext.h"

#include <QCoroTask>

namespace velk::bodies {

// Runs the body of one check: one line per check of the catalogue.
QCoro::Task<CheckOutcome> execute(DiagCheckID id, CheckContext context);

// The outcome of a check whose body this build does not have.
QCoro::Task<CheckOutcome> notAvailable(CheckContext context);

} // namespace velk::bodies
