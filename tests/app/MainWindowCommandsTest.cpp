// The window's commands: the menu, the keyboard shortcuts, copying the
// report and quitting.
#include "MainWindowFixture.h"

#include "app/MainWindow.h"

#include "common/Async.h"
#include "runner/DiagRunner.h"
#include "support/FakeBodies.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QClipboard>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

QMenu *findMenu(QMainWindow &window, const QString &title)
{
    for (QAction *a : window.menuBar()->actions()) {
        if (a->menu() && a->text() == title)
            return a->menu();
    }
    return nullptr;
}

// A report without its time stamp line, which moves on with the clock.
QString withoutTimestamp(const QString &report)
{
    QStringList lines = report.split(QLatin1Char('\n'));
    lines.removeIf([](const QString &line) { return line.startsWith(QStringLiteral("- Generated: ")); });
    return lines.join(QLatin1Char('\n'));
}

// The reports the window put on the clipboard, as it copied them.
struct CopiedReports {
    explicit CopiedReports(MainWindow &window)
    {
        QObject::connect(&window, &MainWindow::reportCopied, &window, [this](const QString &r) { reports.append(r); });
    }
    QStringList reports;
};

} // namespace

TEST_F(MainWindowTest, DiagnosticsMenuHoldsTheTwoCommandsWithTheirKeys)
{
    DiagRunner runner(withAppServices(DiagRunnerOptions{fakeBody(std::make_shared<FakeScript>())}));
    MainWindow window(runner);
    QMenu *menu = findMenu(window, QStringLiteral("Diagnostics"));
    ASSERT_NE(menu, nullptr);
    const QList<QAction *> items = menu->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Run All Checks"));
    EXPECT_EQ(items[0]->shortcut(), QKeySequence(QStringLiteral("Ctrl+R")));
    EXPECT_EQ(items[1]->text(), QStringLiteral("Copy Markdown Report"));
    EXPECT_EQ(items[1]->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+C")));
    EXPECT_TRUE(items[0]->isEnabled());
    EXPECT_TRUE(items[1]->isEnabled());
}

TEST_F(MainWindowTest, CtrlRStartsOneRunOnlyEvenWhenPressedAgain)
{
    auto script = std::make_shared<FakeScript>();
    script->fallback.delay = 5ms;
    DiagRunner runner(withAppServices(DiagRunnerOptions{fakeBody(script)}));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Showing the window runs the release check; let it end first.
    ASSERT_TRUE(spinUntil([&] { return runner.result(DiagCheckID::UpdateHost).status != DiagStatus::Running; }));
    const int launchCalls = script->calls;

    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(runner.isRunningAll());
    EXPECT_FALSE(window.runAllButton()->isEnabled());
    EXPECT_TRUE(window.runAllAction()->isEnabled());
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    window.runAllButton()->click();
    window.runAllAction()->trigger();
    ASSERT_TRUE(spinUntil([&] { return !runner.isRunningAll(); }));
    EXPECT_EQ(script->calls - launchCalls, 27);
    EXPECT_TRUE(window.runAllButton()->isEnabled());
}

TEST_F(MainWindowTest, CopyCommandReplacesTheClipboardWithTheReport)
{
    DiagRunner runner(withAppServices(DiagRunnerOptions{fakeBody(std::make_shared<FakeScript>())}));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    CopiedReports copied(window);
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    QTest::keyClick(&window, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(copied.reports.size(), 1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), copied.reports.first());
    EXPECT_EQ(withoutTimestamp(copied.reports.first()), withoutTimestamp(runner.markdownReport()));
    EXPECT_TRUE(copied.reports.first().contains(QStringLiteral("- Generated: ")));
}

TEST_F(MainWindowTest, CopyReportButtonCopiesTheReportOnceARowHasLeftIdle)
{
    auto stage = stageScript();
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    EXPECT_FALSE(window.copyReportButton()->isEnabled());
    await(runner.run(DiagCheckID::KeysEnv));
    ASSERT_TRUE(window.copyReportButton()->isEnabled());

    CopiedReports copied(window);
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    window.copyReportButton()->click();
    ASSERT_EQ(copied.reports.size(), 1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), copied.reports.first());
    EXPECT_EQ(withoutTimestamp(copied.reports.first()), withoutTimestamp(runner.markdownReport()));
}

TEST_F(MainWindowTest, ExitButtonAndCtrlQQuit)
{
    auto stage = stageScript();
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    int quits = 0;
    window.setQuitHandler([&] { ++quits; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    window.exitButton()->click();
    EXPECT_EQ(quits, 1);
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2);
}
