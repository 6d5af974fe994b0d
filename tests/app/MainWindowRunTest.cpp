// Runs started from the window: Run All and a row's run button, the counts,
// the progress bar and the running times.
#include "MainWindowFixture.h"

#include "app/CheckRow.h"
#include "app/MainWindow.h"
#include "app/Spinner.h"
#include "app/SummaryBar.h"
#include "app/WindowStyle.h"

#include "common/Async.h"
#include "runner/DiagRunner.h"
#include "support/FakeBodies.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

// Starts runs through the window's buttons, by showing it, or straight on the runner, and checks
// that rows, counts and buttons follow. A held check stays unfinished until it is released, which
// lets a test read the window in the middle of a run without racing it. Runs started by the test
// are awaited as tasks; those started by the window give no task, so their end is found by
// polling. Held checks are released before a test ends.
TEST_F(MainWindowTest, ShowingTheWindowRunsTheReleaseCheckOnceAndNothingElse)
{
    auto stage = stageScript();
    stage->hold(DiagCheckID::UpdateHost);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    // Building the window must start nothing; the release check belongs to its first showing.
    EXPECT_TRUE(stage->started().isEmpty());

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The list has an entry for each check whose body has begun, so a second run of the same check
    // would show up as a second update.host.
    EXPECT_EQ(stage->started(), QStringList{QStringLiteral("update.host")});
    EXPECT_EQ(runner.result(DiagCheckID::UpdateHost).status, DiagStatus::Running);
    // Its row running opens its section and enables the report.
    EXPECT_EQ(window.expandedSections(), QSet<DiagSection>{DiagSection::KeysAuth});
    EXPECT_TRUE(window.copyReportButton()->isEnabled());
    // A single running check does not count as a Run All, so the button stays on and a full run
    // can still be started.
    EXPECT_TRUE(window.runAllButton()->isEnabled());
    EXPECT_FALSE(runner.isRunningAll());

    stage->release(DiagCheckID::UpdateHost);
    ASSERT_TRUE(spinUntil([&] { return runner.result(DiagCheckID::UpdateHost).status == DiagStatus::Pass; }));

    // Hidden and shown again, or minimised and restored: no second run.
    window.hide();
    window.show();
    window.showMinimized();
    window.showNormal();
    // Nothing is expected to happen, so there is no condition to poll for. The fixed wait gives an
    // unwanted second run time to show up in the list.
    spinFor(100ms);
    EXPECT_EQ(stage->started(), QStringList{QStringLiteral("update.host")});
}

TEST_F(MainWindowTest, RunAllButtonStartsARun)
{
    auto script = std::make_shared<FakeScript>();
    DiagRunner runner(withAppServices(DiagRunnerOptions{fakeBody(script)}));
    MainWindow window(runner);
    window.show();
    window.runAllButton()->click();
    // The click leaves no task to await, so the test polls for the end of the run.
    ASSERT_TRUE(spinUntil([&] { return !runner.isRunningAll(); }));
    EXPECT_EQ(runner.finishedCount(), 27);
}

TEST_F(MainWindowTest, CountsLineProgressAndCopyReportFollowARunAll)
{
    using enum DiagCheckID;
    auto stage = stageScript();
    stage->fail(OpenaiHTTP, QStringLiteral("HTTP 401"));
    stage->fail(GatewayStart, QStringLiteral("no gateway"));
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    SummaryBar *bar = window.summaryBar();

    await(runner.runAll());
    // gateway.start failing skips its three dependants and what needs them.
    const int skipped = runner.skipCount();
    // Without at least one skip the line would have no skipped piece, and the comparison below
    // would test the wrong form of it.
    ASSERT_GT(skipped, 0);
    // The passed and skipped counts come from the runner, so the test does not depend on how many
    // checks need the gateway. With none pending, the passed, the two failed and the skipped make
    // up all 27.
    EXPECT_EQ(
        bar->countsText(),
        QStringLiteral("✓ %1 passed · ✕ 2 failed · ◔ 0 pending · %2 skipped").arg(runner.passedCount()).arg(skipped));
    EXPECT_EQ(textColour(bar->failedLabel()), kRed);
    EXPECT_EQ(textColour(bar->skippedLabel()), toneColor(TextTone::Tertiary));
    // Failed and skipped checks fill the bar as well, so it is full although not everything
    // passed.
    EXPECT_EQ(bar->progressBar()->value(), bar->progressBar()->maximum());
    EXPECT_TRUE(window.copyReportButton()->isEnabled());

    // At the start of the next run every row is idle again: the skipped piece
    // goes, the bar empties and the report button is off until a check starts.
    QStringList countsAtChange;
    QList<bool> copyEnabledAtChange;
    QList<int> progressAtChange;
    // Qt calls slots in the order they were connected. The window was built before this
    // connection, so each sample is taken after it has handled the same change.
    QObject::connect(&runner, &DiagRunner::resultsChanged, &window, [&] {
        countsAtChange.append(bar->countsText());
        copyEnabledAtChange.append(window.copyReportButton()->isEnabled());
        progressAtChange.append(bar->progressBar()->value());
    });
    stage->behaviours.clear();
    await(runner.runAll());
    ASSERT_FALSE(countsAtChange.isEmpty());
    EXPECT_EQ(countsAtChange.first(), QStringLiteral("✓ 0 passed · ✕ 0 failed · ◔ 27 pending"));
    EXPECT_FALSE(copyEnabledAtChange.first());
    EXPECT_EQ(progressAtChange.first(), 0);
    // Index 1 is the signal after the reset, when a check has started and there is something to
    // report again.
    EXPECT_TRUE(copyEnabledAtChange.at(1));
    EXPECT_EQ(bar->countsText(), QStringLiteral("✓ 27 passed · ✕ 0 failed · ◔ 0 pending"));
    EXPECT_EQ(textColour(bar->failedLabel()), toneColor(TextTone::Secondary));
}

TEST_F(MainWindowTest, RunningTimesAndLatenciesMoveWithTheClock)
{
    auto stage = stageScript();
    stage->hold(DiagCheckID::VoiceWS);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    CheckRow *row = window.checkRow(DiagCheckID::VoiceWS);

    QCoro::Task<void> task = runner.run(DiagCheckID::VoiceWS);
    // The spinner stands in for the glyph while the check runs. Asking isVisibleTo the row also
    // covers a glyph inside a hidden parent, and works although the window is not shown.
    EXPECT_TRUE(row->glyphLabel()->isHidden() || !row->glyphLabel()->isVisibleTo(row));
    EXPECT_FALSE(row->spinner()->parentWidget()->isHidden());
    EXPECT_EQ(row->metaLabel()->text(), QStringLiteral("running… 0.0s"));
    EXPECT_FALSE(row->runButton()->isEnabled());

    // The form is chosen before rounding: 9.96 s is below ten, so it keeps a decimal and rounds up
    // to 10.0s, while 10 s exactly and anything above shows whole seconds, as 17.2 s becomes 17s.
    const std::vector<std::pair<std::chrono::milliseconds, QString>> steps{{2400ms, QStringLiteral("2.4s")},
                                                                           {9960ms, QStringLiteral("10.0s")},
                                                                           {10000ms, QStringLiteral("10s")},
                                                                           {17200ms, QStringLiteral("17s")}};
    // The clock has not moved since the check started, so each offset from here is also its
    // running time.
    const auto start = *stage->manualNow;
    for (const auto &[offset, text] : steps) {
        stage->manualNow = start + offset;
        // The runner's 200 ms ticker carries the new time to the window.
        EXPECT_TRUE(spinUntil([&] { return row->metaLabel()->text() == QStringLiteral("running… ") + text; }, 5s))
            << row->metaLabel()->text().toStdString();
        // The row and the summary are updated by the same tick, so once the row has the new text
        // no further wait is needed.
        EXPECT_EQ(window.summaryBar()->elapsedLabel()->text(), text + QStringLiteral(" elapsed"));
    }

    stage->manualNow = start + 59999ms;
    stage->release(DiagCheckID::VoiceWS);
    await(std::move(task));
    // A finished row keeps one decimal even above ten seconds, unlike a running one. Here 59.999 s
    // is rounded up to 60.0s and still given in seconds.
    EXPECT_EQ(row->metaLabel()->text(), QStringLiteral("60.0s"));
    EXPECT_EQ(row->glyphLabel()->text(), QStringLiteral("✓"));
    EXPECT_EQ(textColour(row->glyphLabel()), kGreen);
    EXPECT_TRUE(row->runButton()->isEnabled());
}

TEST_F(MainWindowTest, RunButtonsAreAbsentDuringRunAllAndComeBackAfter)
{
    auto stage = stageScript();
    stage->hold(DiagCheckID::KeysEnv);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);

    // The held check stops the run part of the way, so the window can be read while Run All is in
    // progress.
    QCoro::Task<void> all = runner.runAll();
    ASSERT_TRUE(runner.isRunningAll());
    for (DiagCheckID id : allChecks())
        EXPECT_TRUE(window.checkRow(id)->runButton()->isHidden()) << rawValue(id).toStdString();
    EXPECT_FALSE(window.runAllButton()->isEnabled());
    // The button's text makes way for the spinner and comes back when the run is over.
    EXPECT_TRUE(window.runAllButton()->text().isEmpty());
    EXPECT_FALSE(window.runAllSpinner()->isHidden());

    stage->release(DiagCheckID::KeysEnv);
    await(std::move(all));
    for (DiagCheckID id : allChecks()) {
        EXPECT_FALSE(window.checkRow(id)->runButton()->isHidden()) << rawValue(id).toStdString();
        // Being hidden and being disabled are separate states: Run All hides the buttons, a row's
        // own check disables its button. Both must be undone.
        EXPECT_TRUE(window.checkRow(id)->runButton()->isEnabled()) << rawValue(id).toStdString();
    }
    EXPECT_TRUE(window.runAllButton()->isEnabled());
    EXPECT_EQ(window.runAllButton()->text(), QStringLiteral("Run All"));
    EXPECT_TRUE(window.runAllSpinner()->isHidden());
}

TEST_F(MainWindowTest, RunButtonStartsItsCheckAndOnlyItsOwnIsDisabled)
{
    auto stage = stageScript();
    stage->hold(DiagCheckID::GatewayHealth);
    stage->hold(DiagCheckID::VoiceWS);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);

    window.checkRow(DiagCheckID::GatewayHealth)->runButton()->click();
    // The check has started by the time click returns, as the event loop has not been run in
    // between.
    EXPECT_EQ(stage->started(), QStringList{QStringLiteral("gateway.health")});
    EXPECT_FALSE(window.checkRow(DiagCheckID::GatewayHealth)->runButton()->isEnabled());
    for (DiagCheckID id : allChecks()) {
        if (id != DiagCheckID::GatewayHealth) {
            EXPECT_TRUE(window.checkRow(id)->runButton()->isEnabled()) << rawValue(id).toStdString();
        }
    }
    // Another row can start while the first still runs; Run All stays available.
    window.checkRow(DiagCheckID::VoiceWS)->runButton()->click();
    EXPECT_EQ(stage->started(), (QStringList{QStringLiteral("gateway.health"), QStringLiteral("voice.ws")}));
    EXPECT_TRUE(window.runAllButton()->isEnabled());

    stage->release(DiagCheckID::GatewayHealth);
    stage->release(DiagCheckID::VoiceWS);
    // Of the 27 checks two were run, which leaves 25 pending.
    ASSERT_TRUE(spinUntil([&] { return runner.pendingCount() == 25; }));
    EXPECT_TRUE(window.checkRow(DiagCheckID::GatewayHealth)->runButton()->isEnabled());
}
