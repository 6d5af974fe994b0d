#pragma once

#include "DiagModels.h"

#include "common/Cancellation.h"
#include "common/ProbeResult.h"

#include <QCoroTask>

namespace velk {

class DiagRunner;

// The bodies of the 27 checks: one case per check. They read the runner's
// switches and drive its supervisors; the runner owns the rows.
class CheckBodies {
public:
    explicit CheckBodies(DiagRunner &runner) : m_runner(runner) {}

    QCoro::Task<CheckOutcome> execute(DiagCheckID id, CancelToken token);

private:
    static CheckOutcome notAvailable();
    // A probe's result as the check's outcome: pass when ok, detail and log unchanged.
    static CheckOutcome passThrough(const ProbeResult &result);

    DiagRunner &m_runner;
};

} // namespace velk
