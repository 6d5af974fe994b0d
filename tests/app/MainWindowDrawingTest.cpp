// When and what the window draws: never while it takes in a change, its
// first frame before the release check, and the screen as drawn afresh.
#include "MainWindowFixture.h"

#include "app/MainWindow.h"

#include "common/Async.h"
#include "runner/DiagRunner.h"
#include "support/FakeBodies.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

// Counts the paint events of one window's widgets.
struct PaintCounter : QObject {
    explicit PaintCounter(QWidget *window) : m_window(window) { qApp->installEventFilter(this); }
    ~PaintCounter() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == m_window)
            ++count;
        return false;
    }
    int count = 0;

private:
    QWidget *m_window;
};

} // namespace

TEST_F(MainWindowTest, RowChangesAreDrawnWhenTheEventLoopTurnsNeverWhileTheWindowTakesThemIn)
{
    using enum DiagCheckID;
    auto stage = stageScript();
    stage->fail(OpenaiHTTP, QStringLiteral("HTTP 401"), QStringLiteral("GET /v1/models → 401"));
    DiagRunner runner(stagedOptions(stage));
    // Paints counted from just before the window hears of a change to just after.
    std::optional<int> paintsBefore;
    QList<int> paintsWhileTakingIn;
    PaintCounter *counter = nullptr;
    QObject::connect(&runner, &DiagRunner::rowChanged, &runner, [&] {
        if (counter)
            paintsBefore = counter->count;
    });
    MainWindow window(runner);
    QObject::connect(&runner, &DiagRunner::resultsChanged, &runner, [&] {
        if (counter && paintsBefore)
            paintsWhileTakingIn.append(counter->count - *paintsBefore);
        paintsBefore.reset();
    });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(spinUntil([&] { return isFinished(runner.result(UpdateHost).status); }));
    spinFor(50ms);

    PaintCounter paints(&window);
    counter = &paints;
    // Starts, passes and failures alike, the summary's bar moving each time.
    await(runner.runAll());
    ASSERT_GE(paintsWhileTakingIn.size(), kCheckCount);
    EXPECT_EQ(paintsWhileTakingIn, QList<int>(paintsWhileTakingIn.size(), 0));
    // And what changed is drawn once the loop turns.
    ASSERT_TRUE(spinUntil([&] { return paints.count > 0; }));
    counter = nullptr;
}

TEST_F(MainWindowTest, TheReleaseCheckStartsOnlyAfterTheWindowHasDrawnItsFirstFrame)
{
    auto stage = stageScript();
    stage->hold(DiagCheckID::UpdateHost);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    PaintCounter paints(&window);
    std::optional<int> paintsAtStart;
    stage->onStart = [&](DiagCheckID id) {
        if (id == DiagCheckID::UpdateHost)
            paintsAtStart = paints.count;
    };

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(paintsAtStart.has_value());
    EXPECT_GT(*paintsAtStart, 0);
    stage->release(DiagCheckID::UpdateHost);
    ASSERT_TRUE(spinUntil([&] { return runner.result(DiagCheckID::UpdateHost).status == DiagStatus::Pass; }));
}

TEST_F(MainWindowTest, WhatTheScreenShowsAfterEachChangeIsTheWholeWindowDrawnAfresh)
{
    using enum DiagCheckID;
    auto stage = stageScript();
    stage->fail(OpenaiHTTP, QStringLiteral("HTTP 401"), QStringLiteral("GET /v1/models → 401"));
    stage->pass(GatewayStart, QStringLiteral("GET /health → 200"));
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(spinUntil([&] { return isFinished(runner.result(UpdateHost).status); }));

    // The window as last drawn on the screen, once the layouts have settled
    // and every change asked for is drawn.
    const auto onScreen = [&] {
        spinFor(50ms);
        QCoreApplication::sendPostedEvents();
        return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    const auto drawnAfresh = [&] { return window.grab().toImage().convertToFormat(QImage::Format_RGB32); };
    // One check at a time: the summary's bar moves on with each, as do the
    // row, its heading and the counts.
    for (DiagCheckID id : {KeysEnv, OpenaiHTTP, OpenRouterHTTP, GatewayStart, GatewayHealth, Database}) {
        await(runner.run(id));
        const QImage screen = onScreen();
        ASSERT_FALSE(screen.isNull());
        EXPECT_TRUE(screen == drawnAfresh()) << rawValue(id).toStdString();
    }
    // A whole run, from the bar emptied at its start to the bar full.
    await(runner.runAll());
    const QImage screen = onScreen();
    const QImage fresh = drawnAfresh();
    EXPECT_TRUE(screen == fresh);
}
