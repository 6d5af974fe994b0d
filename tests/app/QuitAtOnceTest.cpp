// Quitting ends the process there and then: Ctrl+Q, "Exit" and closing the
// window each end it with status 0 before any other event is handled.
#include "MainWindowFixture.h"

#include "app/MainWindow.h"
#include "app/QuitAtOnce.h"

#include "runner/DiagRunner.h"
#include "support/FakeBodies.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace velk;
using namespace velk::test;

namespace {

// Shows the window, then quits it as `quit` does while a check runs and
// more work is due: a timer and a queued call, each of which would end the
// process with its own status. Returns only if the process goes on.
void quitWhileWorkIsDue(const std::function<void(MainWindow &)> &quit)
{
    auto stage = stageScript();
    stage->hold(DiagCheckID::KeysEnv);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    QuitAtOnce quitAtOnce;
    window.show();
    // The window's keys work once it is active.
    if (!QTest::qWaitForWindowActive(&window))
        std::_Exit(6);
    QTimer::singleShot(0, &window, [&] {
        runner.runAll();
        QTimer::singleShot(0, [] { std::_Exit(3); });
        QMetaObject::invokeMethod(
            qApp, [] { std::_Exit(4); }, Qt::QueuedConnection);
        quit(window);
    });
    QApplication::exec();
    std::_Exit(5);
}

} // namespace

TEST(QuitAtOnceDeathTest, QuittingEndsTheProcessBeforeAnythingElseIsHandled)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    struct Case {
        const char *name;
        std::function<void(MainWindow &)> quit;
    };
    const std::vector<Case> cases{
        {"Ctrl+Q", [](MainWindow &w) { QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier); }},
        {"Exit", [](MainWindow &w) { w.exitButton()->click(); }},
        {"the window closed", [](MainWindow &w) { w.close(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(quitWhileWorkIsDue(c.quit), ::testing::ExitedWithCode(0), "");
    }
}
