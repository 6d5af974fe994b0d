#include "app/MainWindow.h"

#include "runner/DiagRunner.h"
#include "../runner/FakeBodies.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QApplication>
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

} // namespace

TEST(MainWindow, OpensAtItsDefaultSizeAndCannotShrinkBelowTheMinimum)
{
    DiagRunner runner(DiagRunnerOptions{fakeBody(std::make_shared<FakeScript>())});
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.size(), QSize(860, 680));
    window.resize(300, 200);
    EXPECT_EQ(window.size(), QSize(720, 520));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("VELK Diags"));
}

TEST(MainWindow, DiagnosticsMenuHoldsTheTwoCommandsWithTheirKeys)
{
    DiagRunner runner(DiagRunnerOptions{fakeBody(std::make_shared<FakeScript>())});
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

TEST(MainWindow, CtrlRStartsOneRunOnlyEvenWhenPressedAgain)
{
    auto script = std::make_shared<FakeScript>();
    script->fallback.delay = 5ms;
    DiagRunner runner(DiagRunnerOptions{fakeBody(script)});
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(runner.isRunningAll());
    EXPECT_FALSE(window.runAllButton()->isEnabled());
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    window.runAllButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !runner.isRunningAll(); }));
    EXPECT_EQ(script->calls, 27);
    EXPECT_TRUE(window.runAllButton()->isEnabled());
}

TEST(MainWindow, RunAllButtonStartsARun)
{
    auto script = std::make_shared<FakeScript>();
    DiagRunner runner(DiagRunnerOptions{fakeBody(script)});
    MainWindow window(runner);
    window.show();
    window.runAllButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !runner.isRunningAll(); }));
    EXPECT_EQ(runner.finishedCount(), 27);
}

TEST(MainWindow, CopyCommandReplacesTheClipboardWithTheReport)
{
    DiagRunner runner(DiagRunnerOptions{fakeBody(std::make_shared<FakeScript>())});
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    QTest::keyClick(&window, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), runner.markdownReport());
}
