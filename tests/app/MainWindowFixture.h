#pragma once

#include "app/WindowStyle.h"

#include "runner/DiagRunner.h"
#include "support/FakeBodies.h"

#include <QApplication>
#include <QFont>
#include <QLabel>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

// What the window's tests share: a runner on steered check bodies and a
// fixed font.
namespace velk::test {

// Check bodies the test steers: each check ends at once with its outcome,
// unless it is held, in which case it runs until released. The clock moves
// only when the test moves it.
inline std::shared_ptr<FakeScript> stageScript()
{
    using namespace std::chrono_literals;
    auto script = std::make_shared<FakeScript>();
    script->fallback.delay = 1ms;
    script->manualNow = std::chrono::steady_clock::time_point{std::chrono::hours(1)};
    return script;
}

inline DiagRunnerOptions stagedOptions(const std::shared_ptr<FakeScript> &stage)
{
    using namespace std::chrono_literals;
    return optionsWith(stage, 1000ms);
}

inline QColor textColour(const QLabel *label)
{
    return label->palette().color(QPalette::WindowText);
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9)); }
};

using MainWindowTest = WindowTest;

} // namespace velk::test
