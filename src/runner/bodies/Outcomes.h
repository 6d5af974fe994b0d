#pragma once

#include "runner/Catalogue.h"

#include "common/ProbeResult.h"

namespace velk::bodies {

// A probe's result as the check's outcome: pass when ok, detail and log unchanged.
inline CheckOutcome passThrough(const ProbeResult &result)
{
    return CheckOutcome{result.ok ? DiagStatus::Pass : DiagStatus::Fail, result.detail, result.log};
}

} // namespace velk::bodies
