#pragma once

#include "runner/bodies/CheckContext.h"

#include <map>

namespace velk::test {

// The runner as a check body sees it: the header switches are what the test
// sets (both off at first); a row is "Not run" unless the test gave its check
// a status; the published state a body sets goes nowhere.
class FakeRunnerView final : public RunnerView {
public:
    bool startGateway = false;
    bool startWebRTC = false;
    std::map<DiagCheckID, DiagStatus> statuses;

    bool startGatewayIfNeeded() const override { return startGateway; }
    bool startWebRTCStack() const override { return startWebRTC; }
    DiagResult result(DiagCheckID id) const override
    {
        DiagResult row = DiagResult::notRun(id);
        if (const auto found = statuses.find(id); found != statuses.end())
            row.status = found->second;
        return row;
    }
    void setAvailableUpdate(std::optional<QString>, std::optional<QUrl>) override {}
    void refreshKeySummary() override {}
};

} // namespace velk::test
