#pragma once

#include "runner/Catalogue.h"

#include "common/ProbeResult.h"

namespace velk::bodies {

// A probe's result as the check's outcome: pass when ok, detail and log unchanged.
inline CheckOutcome passThrough(const ProbeResult &result)
{
    return CheckOutcome{result.ok ? DiagStatus::Pass : DiagStatus::Fail, result.detail, result.log};
}

// The outcome of a check whose API key is missing: "<ENTRY> missing", empty log.
inline CheckOutcome missingKey(const char *entry)
{
    return CheckOutcome{DiagStatus::Fail, QString::fromLatin1(entry) + QStringLiteral(" missing"), QString()};
}

} // namespace velk::bodies
