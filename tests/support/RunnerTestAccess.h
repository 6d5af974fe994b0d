#pragma once

#include "runner/DiagRunner.h"

namespace velk {

// Sets runner state that only check bodies set in the application.
struct DiagRunnerTestAccess {
    static void setRow(DiagRunner &runner, const DiagResult &row) { runner.setResult(row); }
    static void setAvailableUpdate(DiagRunner &runner, std::optional<QString> label, std::optional<QUrl> url)
    {
        runner.setAvailableUpdate(std::move(label), std::move(url));
    }
};

} // namespace velk
