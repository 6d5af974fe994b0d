/*
 * Drives a real MainWindow over a DiagRunner whose check bodies are scripted, and compares what
 * the widgets show with what the runner holds. A test puts outcomes and holds into a FakeScript,
 * builds the runner from it and the window from the runner, then starts checks by call, click or
 * key. Changes travel from the script through the runner to the window, and tests turn the event
 * loop with await, spinUntil or spinFor before reading anything that depends on layout, painting
 * or time. A held check has to be released before its task is awaited. The application's font and
 * the clipboard are shared by the tests.
 */
#include "support/RunnerTestAccess.h"
#include "app/CheckRow.h"
#include "app/ElidedLabel.h"
#include "app/Footer.h"
#include "app/MainWindow.h"
#include "app/SectionBlock.h"
#include "app/Spinner.h"
#include "app/SummaryBar.h"
#include "app/TextBox.h"
#include "app/WindowStyle.h"
#include "app/WindowText.h"

#include "common/Async.h"
#include "runner/DiagRunner.h"
#include "support/FakeBodies.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <QToolButton>

#include <gtest/gtest.h>


using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

// Looks at the menu bar's top level and compares titles exactly, so a title carrying a mnemonic
// "&" would not match. Gives null when nothing matches; the caller asserts on that before using
// the menu.
QMenu *findMenu(QMainWindow &window, const QString &title)
{
    for (QAction *a : window.menuBar()->actions()) {
        // An action without a submenu gives null here and is passed over, whatever its text.
        if (a->menu() && a->text() == title)
            return a->menu();
    }
    return nullptr;
}

// Check bodies the test steers: each check ends at once with its outcome,
// unless it is held, in which case it runs until released. The clock moves
// only when the test moves it.
std::shared_ptr<FakeScript> stageScript()
{
    auto script = std::make_shared<FakeScript>();
    // Checks without an entry of their own take this fallback, so clearing the script's behaviours
    // between runs turns earlier failures and holds back into plain passes.
    script->fallback.delay = 1ms;
    // A fixed instant, one hour past the clock's epoch. A test that needs time to pass stores this
    // value plus an offset, so the elapsed texts it expects do not depend on how fast the machine
    // is.
    script->manualNow = std::chrono::steady_clock::time_point{std::chrono::hours(1)};
    return script;
}

// The runner goes on using the same stage after this call: tests hold, release and clear checks on
// it while the runner is alive, and the next check to start follows the changed script.
DiagRunnerOptions stagedOptions(const std::shared_ptr<FakeScript> &stage)
{
    return optionsWith(stage, 1000ms);
}

// A report without its time stamp line, which moves on with the clock.
QString withoutTimestamp(const QString &report)
{
    QStringList lines = report.split(QLatin1Char('\n'));
    // Removes each line with this prefix, not just the first. Splitting and joining at the same
    // character leaves the rest of the report untouched, a final line feed included, so two
    // reports made moments apart can be compared as strings.
    lines.removeIf([](const QString &line) { return line.startsWith(QStringLiteral("- Generated: ")); });
    return lines.join(QLatin1Char('\n'));
}

// The reports the window put on the clipboard, as it copied them.
struct CopiedReports {
    // The connection lives as long as the window and its lambda points at this object. The object
    // must therefore stay where it is, and no report may be copied once it is gone; the tests
    // declare it after the window and copy nothing later.
    explicit CopiedReports(MainWindow &window)
    {
        QObject::connect(&window, &MainWindow::reportCopied, &window, [this](const QString &r) { reports.append(r); });
    }
    // Kept in the order of the signals, so the size tells how many times the window copied and a
    // doubled copy shows up as 2.
    QStringList reports;
};

// Reads the palette role a QLabel draws its text with unless told otherwise. It works on a window
// that was never shown, since no pixel is looked at.
QColor textColour(const QLabel *label)
{
    return label->palette().color(QPalette::WindowText);
}

// Gives the suite one known font, because several tests compare pixel widths and heights that
// follow from it.
class WindowTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, not before each. A test that changes the
    // application's font has to put this one back itself, or the tests after it measure other
    // widths.
    static void SetUpTestSuite() { QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9)); }
};

using MainWindowTest = WindowTest;

} // namespace

// Checks the starting size, then asks for less than the minimum in both directions and expects the
// window to stop at its lower bounds.
TEST_F(MainWindowTest, OpensAtItsDefaultSizeAndCannotShrinkBelowTheMinimum)
{
    DiagRunner runner(withAppServices(DiagRunnerOptions{fakeBody(std::make_shared<FakeScript>())}));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.size(), QSize(860, 680));
    window.resize(300, 200);
    // 300 by 200 was asked for; the width is raised to 720 and the height to 520, each by its own
    // bound.
    EXPECT_EQ(window.size(), QSize(720, 520));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("VELK Diags"));
}

// Finds the menu by its title and checks its entries by position, so reordering them fails the
// test as much as renaming them.
TEST_F(MainWindowTest, DiagnosticsMenuHoldsTheTwoCommandsWithTheirKeys)
{
    DiagRunner runner(withAppServices(DiagRunnerOptions{fakeBody(std::make_shared<FakeScript>())}));
    MainWindow window(runner);
    QMenu *menu = findMenu(window, QStringLiteral("Diagnostics"));
    ASSERT_NE(menu, nullptr);
    const QList<QAction *> items = menu->actions();
    // An assertion rather than an expectation, since the lines below index the list.
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Run All Checks"));
    EXPECT_EQ(items[0]->shortcut(), QKeySequence(QStringLiteral("Ctrl+R")));
    EXPECT_EQ(items[1]->text(), QStringLiteral("Copy Markdown Report"));
    EXPECT_EQ(items[1]->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+C")));
    EXPECT_TRUE(items[0]->isEnabled());
    // The menu's copy command works from the start, unlike the header's copy button, which stays
    // off until a row has left idle.
    EXPECT_TRUE(items[1]->isEnabled());
}

// Asks for a run four times in a row, by key, key again, button and menu, and counts the calls of
// the check bodies to show that one run came of it.
TEST_F(MainWindowTest, CtrlRStartsOneRunOnlyEvenWhenPressedAgain)
{
    auto script = std::make_shared<FakeScript>();
    // Long enough for the run to be still going when the later requests arrive; they are sent
    // without turning the loop in between by a wait.
    script->fallback.delay = 5ms;
    DiagRunner runner(withAppServices(DiagRunnerOptions{fakeBody(script)}));
    MainWindow window(runner);
    window.show();
    // Shortcuts fire in the active window, so being exposed is not enough for the key clicks
    // below.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Showing the window runs the release check; let it end first.
    ASSERT_TRUE(spinUntil([&] { return runner.result(DiagCheckID::UpdateHost).status != DiagStatus::Running; }));
    // Taken after the release check has ended: its call belongs to the launch and must not count
    // towards the run.
    const int launchCalls = script->calls;

    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(runner.isRunningAll());
    EXPECT_FALSE(window.runAllButton()->isEnabled());
    // The action stays enabled during a run while the button goes off. Repeated requests through
    // the key or the menu therefore have to be ignored by what they call, not by a disabled
    // control.
    EXPECT_TRUE(window.runAllAction()->isEnabled());
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    // A click on a disabled button does nothing; it is here to show that this way in is closed
    // too.
    window.runAllButton()->click();
    window.runAllAction()->trigger();
    ASSERT_TRUE(spinUntil([&] { return !runner.isRunningAll(); }));
    // One call for each of the 27 checks. A second run, started at once or queued behind the
    // first, would push the difference above 27.
    EXPECT_EQ(script->calls - launchCalls, 27);
    EXPECT_TRUE(window.runAllButton()->isEnabled());
}

TEST_F(MainWindowTest, RunAllButtonStartsARun)
{
    auto script = std::make_shared<FakeScript>();
    DiagRunner runner(withAppServices(DiagRunnerOptions{fakeBody(script)}));
    MainWindow window(runner);
    window.show();
    window.runAllButton()->click();
    // The wait relies on the click having started the run before it returned. If the start were
    // put off to a later turn of the loop, this would end at once and the count below would fall
    // short.
    ASSERT_TRUE(spinUntil([&] { return !runner.isRunningAll(); }));
    EXPECT_EQ(runner.finishedCount(), 27);
}

// Presses the copy shortcut once and compares three texts: what the window announced, what the
// clipboard holds and what the runner reports.
TEST_F(MainWindowTest, CopyCommandReplacesTheClipboardWithTheReport)
{
    DiagRunner runner(withAppServices(DiagRunnerOptions{fakeBody(std::make_shared<FakeScript>())}));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    CopiedReports copied(window);
    // A known text first, so a report left on the clipboard by an earlier test cannot pass for a
    // fresh copy.
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    QTest::keyClick(&window, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    // Exactly one copy, and a guard for first(), which needs a list that is not empty.
    ASSERT_EQ(copied.reports.size(), 1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), copied.reports.first());
    // The runner makes its report anew here and the clock may have moved on since the copy, hence
    // the comparison without the time line.
    EXPECT_EQ(withoutTimestamp(copied.reports.first()), withoutTimestamp(runner.markdownReport()));
    // Shows that the line withoutTimestamp() removes is really there and still has the prefix it
    // looks for.
    EXPECT_TRUE(copied.reports.first().contains(QStringLiteral("- Generated: ")));
}

// Reads nearly every text, colour and flag of a window that was built but not shown. Showing it
// would start the release check, and then 26 rows at most would still be idle.
TEST_F(MainWindowTest, FreshWindowShowsEveryCheckPending)
{
    auto stage = stageScript();
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);

    EXPECT_EQ(window.summaryBar()->countsText(), QStringLiteral("✓ 0 passed · ✕ 0 failed · ◔ 27 pending"));
    EXPECT_EQ(window.summaryBar()->elapsedLabel()->text(), QStringLiteral("0.0s elapsed"));
    EXPECT_EQ(textColour(window.summaryBar()->passedLabel()), kGreen);
    // A failure count of zero is grey, while the passed count is green even at zero.
    EXPECT_EQ(textColour(window.summaryBar()->failedLabel()), toneColor(TextTone::Secondary));
    EXPECT_EQ(window.summaryBar()->progressBar()->value(), 0);

    QStringList titles;
    QStringList summaries;
    // Collecting titles and summaries into lists checks the order of the sections along with their
    // texts.
    for (DiagSection s : allSections()) {
        SectionBlock *block = window.sectionBlock(s);
        ASSERT_NE(block, nullptr);
        titles.append(block->titleLabel()->text());
        summaries.append(block->summaryLabel()->text());
        EXPECT_FALSE(block->isExpanded());
        EXPECT_EQ(textColour(block->summaryLabel()), toneColor(TextTone::Secondary));
    }
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Keys & auth"), QStringLiteral("Gateway & database"),
                                   QStringLiteral("Voice"), QStringLiteral("LiveAvatar"), QStringLiteral("WebRTC"),
                                   QStringLiteral("Teardown")}));
    // The six numbers add up to the 27 of the counts line: 4 + 4 + 1 + 5 + 12 + 1.
    EXPECT_EQ(summaries, (QStringList{QStringLiteral("4 pending"), QStringLiteral("4 pending"),
                                      QStringLiteral("1 pending"), QStringLiteral("5 pending"),
                                      QStringLiteral("12 pending"), QStringLiteral("1 pending")}));
    EXPECT_TRUE(window.expandedSections().isEmpty());
    EXPECT_TRUE(window.expandedLogs().isEmpty());

    // Header.
    EXPECT_EQ(window.titleLabel()->fullText(), QStringLiteral("VELK Diags"));
    EXPECT_EQ(window.subtitleLabel()->text(),
              QStringLiteral("Readiness harness for Duvo gateway, keys, voice, and WebRTC"));
    EXPECT_EQ(window.versionLabel()->fullText(), currentVersionLabel());
    EXPECT_EQ(window.versionLabel()->toolTip(), QStringLiteral("Marketing version (build)"));
    EXPECT_FALSE(window.copyReportButton()->isEnabled());
    EXPECT_EQ(window.copyReportButton()->text(), QStringLiteral("Copy report"));
    // The tests ask isHidden() because it tells whether the widget itself was hidden. In a window
    // that is not shown isVisible() is false for every widget and would prove nothing.
    EXPECT_TRUE(window.updateButton()->isHidden());
    EXPECT_TRUE(window.runAllButton()->isEnabled());
    EXPECT_EQ(window.runAllButton()->text(), QStringLiteral("Run All"));
    EXPECT_TRUE(window.runAllSpinner()->isHidden());
    EXPECT_EQ(window.exitButton()->text(), QStringLiteral("Exit"));
    EXPECT_EQ(window.exitButton()->toolTip(), QStringLiteral("Quit VELK Diags"));
    EXPECT_EQ(window.exitAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));

    // Rows.
    for (DiagCheckID id : allChecks()) {
        CheckRow *row = window.checkRow(id);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->glyphLabel()->text(), QStringLiteral("●"));
        EXPECT_EQ(textColour(row->glyphLabel()), toneColor(TextTone::Tertiary));
        // The expected title and tool tip are built from the runner's own endpoints, so the row
        // has to use the same ones rather than fixed texts.
        EXPECT_EQ(row->titleLabel()->text(), title(id, runner.endpoints()));
        EXPECT_EQ(row->titleLabel()->toolTip(), blurb(id, runner.endpoints()));
        // No latency yet: the text beside a row stays empty until its check has started.
        EXPECT_EQ(row->metaLabel()->text(), QString());
        EXPECT_FALSE(row->runButton()->isHidden());
        EXPECT_TRUE(row->runButton()->isEnabled());
        EXPECT_TRUE(row->detailBox()->isHidden());
        EXPECT_TRUE(row->logToggle()->isHidden());
    }

    // Footer.
    EXPECT_EQ(window.footer()->gatewayLabel()->text(), QStringLiteral("Gateway http://127.0.0.1:8741"));
    // Compared through fullText(), since the label may shorten what it draws to fit its width.
    EXPECT_EQ(window.footer()->keySummaryLabel()->fullText(), runner.keySummary());
    EXPECT_EQ(window.footer()->versionLabel()->text(), QStringLiteral("VELK Diags ") + currentVersionLabel());
    EXPECT_TRUE(window.footer()->lastErrorLabel()->isHidden());
}

// Takes each checkbox in both directions, from a click to the runner's setting and from the
// setting back to the box, then changes one in the middle of a run.
TEST_F(MainWindowTest, HeaderSwitchesAreBoundBothWaysAndExplainThemselves)
{
    auto stage = stageScript();
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);

    // One checkbox with the texts it should carry, its starting state, and the runner's getter and
    // setter behind it.
    struct Switch {
        QCheckBox *box;
        QString text;
        QString help;
        std::function<bool()> read;
        std::function<void(bool)> write;
        bool initial;
    };
    // The lambdas refer to this test's runner, so the table must not outlive it.
    const std::vector<Switch> switches{
        {window.startGatewayBox(), QStringLiteral("Start gateway"),
         QStringLiteral("Run LocalGatewayManager.ensureRunning before gateway-backed checks"),
         [&] { return runner.startGatewayIfNeeded(); }, [&](bool on) { runner.setStartGatewayIfNeeded(on); }, true},
        {window.startWebRTCBox(), QStringLiteral("Start WebRTC"),
         QStringLiteral("Start LiveKit SFU + voice agent for webrtc.stack"), [&] { return runner.startWebRTCStack(); },
         [&](bool on) { runner.setStartWebRTCStack(on); }, true},
        {window.stopOnFailBox(), QStringLiteral("Stop on fail"),
         QStringLiteral("Skip remaining checks after the first failure (faster health check)"),
         [&] { return runner.stopOnFail(); }, [&](bool on) { runner.setStopOnFail(on); }, false},
    };
    for (const Switch &s : switches) {
        EXPECT_EQ(s.box->text(), s.text);
        EXPECT_EQ(s.box->toolTip(), s.help);
        EXPECT_EQ(s.box->isChecked(), s.initial);
        // For a switch that starts on, the click makes the runner read false; writing true to the
        // runner must then tick the box again. Each switch is thus back at its start before the
        // next one is tried.
        s.box->click();
        EXPECT_EQ(s.read(), !s.initial) << s.text.toStdString();
        s.write(s.initial);
        EXPECT_EQ(s.box->isChecked(), s.initial) << s.text.toStdString();
    }

    // They stay usable while every check runs, and the run reads them.
    stage->hold(DiagCheckID::UpdateHost);
    // The run goes on until it meets the held check and cannot end before the release below. The
    // task is kept so that it can be awaited at the end.
    QCoro::Task<void> all = runner.runAll();
    EXPECT_TRUE(window.stopOnFailBox()->isEnabled());
    window.stopOnFailBox()->click();
    EXPECT_TRUE(runner.stopOnFail());
    // Has to come before the await: a held check runs until it is released, and the run waits for
    // it.
    stage->release(DiagCheckID::UpdateHost);
    await(std::move(all));
}

// Holds the release check so that its running state can be examined at leisure, then hides, shows,
// minimises and restores the window to see that nothing starts again.
TEST_F(MainWindowTest, ShowingTheWindowRunsTheReleaseCheckOnceAndNothingElse)
{
    auto stage = stageScript();
    stage->hold(DiagCheckID::UpdateHost);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    // Building the window starts nothing; the check belongs to the first showing.
    EXPECT_TRUE(stage->started().isEmpty());

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Comparing the whole list shows both that the check started once and that no other check
    // started with it.
    EXPECT_EQ(stage->started(), QStringList{QStringLiteral("update.host")});
    EXPECT_EQ(runner.result(DiagCheckID::UpdateHost).status, DiagStatus::Running);
    // Its row running opens its section and enables the report.
    EXPECT_EQ(window.expandedSections(), QSet<DiagSection>{DiagSection::KeysAuth});
    EXPECT_TRUE(window.copyReportButton()->isEnabled());
    EXPECT_TRUE(window.runAllButton()->isEnabled());
    EXPECT_FALSE(runner.isRunningAll());

    stage->release(DiagCheckID::UpdateHost);
    ASSERT_TRUE(spinUntil([&] { return runner.result(DiagCheckID::UpdateHost).status == DiagStatus::Pass; }));

    // Hidden and shown again, or minimised and restored: no second run.
    window.hide();
    window.show();
    window.showMinimized();
    window.showNormal();
    // There is no event to wait for when nothing should happen, so the loop gets a fixed time in
    // which a second start would show.
    spinFor(100ms);
    EXPECT_EQ(stage->started(), QStringList{QStringLiteral("update.host")});
}

// Goes through the texts and colours a section heading can take, each case with a runner and
// window of its own, and settles which state wins when rows differ.
TEST_F(MainWindowTest, SectionSummaryAndColourFollowTheRows)
{
    using enum DiagCheckID;
    // The checks in run are awaited one after another before those in held are started and left
    // running; the heading is read at that point.
    struct Case {
        const char *name;
        DiagSection section;
        std::function<void(FakeScript &)> script;
        QList<DiagCheckID> run;
        QList<DiagCheckID> held;
        QString text;
        TextTone tone;
    };
    // The cases fix an order of precedence: a failure hides running rows, running hides the passed
    // count's own wording, and skipped rows are named once nothing runs or fails. In "running" one
    // of four has passed while another is held, hence "1/4 · running…". In "skipped" one check
    // alone is scripted to skip; the second comes from the runner. In "all idle" the check that
    // ran lies in another section.
    const std::vector<Case> cases{
        {"failed", DiagSection::KeysAuth, [](FakeScript &s) { s.fail(OpenaiHTTP, QStringLiteral("HTTP 401")); },
         {UpdateHost, OpenaiHTTP}, {}, QStringLiteral("1/4 passed, 1 failed"), TextTone::Red},
        {"failed wins over running", DiagSection::KeysAuth,
         [](FakeScript &s) {
             s.fail(OpenaiHTTP, QStringLiteral("HTTP 401"));
             s.hold(KeysEnv);
         },
         {OpenaiHTTP}, {KeysEnv}, QStringLiteral("0/4 passed, 1 failed"), TextTone::Red},
        {"running", DiagSection::GatewayDatabase, [](FakeScript &s) { s.hold(Database); }, {GatewayStart}, {Database},
         QStringLiteral("1/4 · running…"), TextTone::Primary},
        {"all idle", DiagSection::Voice, [](FakeScript &) {}, {UpdateHost}, {}, QStringLiteral("1 pending"),
         TextTone::Secondary},
        {"skipped", DiagSection::LiveAvatar,
         [](FakeScript &s) { s[KeysLiveAvatar] = {DiagStatus::Skip, QStringLiteral("unused"), QString(), 1ms}; },
         {KeysLiveAvatar, LiveAvatarHTTP, LiveAvatarStart}, {}, QStringLiteral("1/5 passed · 2 skipped"),
         TextTone::Secondary},
        {"some passed", DiagSection::GatewayDatabase, [](FakeScript &) {}, {GatewayStart, QueryBasic}, {},
         QStringLiteral("2/4 passed"), TextTone::Secondary},
        {"all passed", DiagSection::Voice, [](FakeScript &) {}, {VoiceWS}, {}, QStringLiteral("1/1 passed"),
         TextTone::Green},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto stage = stageScript();
        c.script(*stage);
        DiagRunner runner(stagedOptions(stage));
        MainWindow window(runner);
        for (DiagCheckID id : c.run)
            await(runner.run(id));
        // Keeps the tasks of the running checks alive until they are awaited at the end of the
        // case.
        std::vector<QCoro::Task<void>> held;
        for (DiagCheckID id : c.held)
            held.push_back(runner.run(id));

        QLabel *summary = window.sectionBlock(c.section)->summaryLabel();
        EXPECT_EQ(summary->text(), c.text);
        EXPECT_EQ(textColour(summary), toneColor(c.tone));

        // Each held check is released before the first task is awaited, and the awaits let them
        // finish while this case's runner and window still exist.
        for (DiagCheckID id : c.held)
            stage->release(id);
        for (auto &task : held)
            await(std::move(task));
    }
}

// Runs everything twice, first with two scripted failures and then with none, and records what the
// window shows at each change of the second run.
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
    // The number of skipped rows is taken from the runner rather than written down here, but it
    // must not be zero, or the skipped piece of the counts line would go unchecked.
    ASSERT_GT(skipped, 0);
    EXPECT_EQ(bar->countsText(), QStringLiteral("✓ %1 passed · ✕ 2 failed · ◔ 0 pending · %2 skipped")
                                     .arg(runner.passedCount())
                                     .arg(skipped));
    EXPECT_EQ(textColour(bar->failedLabel()), kRed);
    EXPECT_EQ(textColour(bar->skippedLabel()), toneColor(TextTone::Tertiary));
    // The bar is full although checks failed and were skipped: it follows finished rows, not
    // passed ones.
    EXPECT_EQ(bar->progressBar()->value(), bar->progressBar()->maximum());
    EXPECT_TRUE(window.copyReportButton()->isEnabled());

    // At the start of the next run every row is idle again: the skipped piece
    // goes, the bar empties and the report button is off until a check starts.
    QStringList countsAtChange;
    QList<bool> copyEnabledAtChange;
    QList<int> progressAtChange;
    // Connected after the window was built. Qt calls slots in the order of their connection, so
    // handlers the window connected while being built have run by now and the lambda reads widgets
    // already brought up to date.
    QObject::connect(&runner, &DiagRunner::resultsChanged, &window, [&] {
        countsAtChange.append(bar->countsText());
        copyEnabledAtChange.append(window.copyReportButton()->isEnabled());
        progressAtChange.append(bar->progressBar()->value());
    });
    // With no entries left each check falls back to passing, which gives the 27 passed at the end.
    stage->behaviours.clear();
    await(runner.runAll());
    ASSERT_FALSE(countsAtChange.isEmpty());
    EXPECT_EQ(countsAtChange.first(), QStringLiteral("✓ 0 passed · ✕ 0 failed · ◔ 27 pending"));
    // The first change is the reset, with every row idle and the button off; the second, at index
    // 1, already has a check running and the button on again.
    EXPECT_FALSE(copyEnabledAtChange.first());
    EXPECT_EQ(progressAtChange.first(), 0);
    EXPECT_TRUE(copyEnabledAtChange.at(1));
    EXPECT_EQ(bar->countsText(), QStringLiteral("✓ 27 passed · ✕ 0 failed · ◔ 0 pending"));
    EXPECT_EQ(textColour(bar->failedLabel()), toneColor(TextTone::Secondary));
}

// Holds one check and moves the script's clock by hand, so that each elapsed text can be foretold,
// first while the check runs and then for its final latency.
TEST_F(MainWindowTest, RunningTimesAndLatenciesMoveWithTheClock)
{
    auto stage = stageScript();
    stage->hold(DiagCheckID::VoiceWS);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    CheckRow *row = window.checkRow(DiagCheckID::VoiceWS);

    QCoro::Task<void> task = runner.run(DiagCheckID::VoiceWS);
    // The window is not shown, so visibility is asked relative to the row: the glyph counts as
    // gone whether it was hidden itself or sits in something hidden.
    EXPECT_TRUE(row->glyphLabel()->isHidden() || !row->glyphLabel()->isVisibleTo(row));
    EXPECT_FALSE(row->spinner()->parentWidget()->isHidden());
    EXPECT_EQ(row->metaLabel()->text(), QStringLiteral("running… 0.0s"));
    EXPECT_FALSE(row->runButton()->isEnabled());

    // Below ten seconds the text has one decimal, so 9960 ms rounds to "10.0s"; from 10000 ms on
    // the decimal goes and the same moment reads "10s".
    const std::vector<std::pair<std::chrono::milliseconds, QString>> steps{
        {2400ms, QStringLiteral("2.4s")}, {9960ms, QStringLiteral("10.0s")}, {10000ms, QStringLiteral("10s")},
        {17200ms, QStringLiteral("17s")}};
    // Read once before the loop: the offsets are counted from the start of the check, not from the
    // step before.
    const auto start = *stage->manualNow;
    for (const auto &[offset, text] : steps) {
        stage->manualNow = start + offset;
        // The runner's 200 ms ticker carries the new time to the window.
        EXPECT_TRUE(spinUntil([&] { return row->metaLabel()->text() == QStringLiteral("running… ") + text; }, 5s))
            << row->metaLabel()->text().toStdString();
        // The window's total shows the same figure in the same format, as this check is the one
        // thing that has run.
        EXPECT_EQ(window.summaryBar()->elapsedLabel()->text(), text + QStringLiteral(" elapsed"));
    }

    // Set before the release, because the latency depends on the clock when the check ends. A
    // finished row keeps its decimal above ten seconds: 59.999 s rounds to "60.0s", where a
    // running one would show whole seconds.
    stage->manualNow = start + 59999ms;
    stage->release(DiagCheckID::VoiceWS);
    await(std::move(task));
    EXPECT_EQ(row->metaLabel()->text(), QStringLiteral("60.0s"));
    EXPECT_EQ(row->glyphLabel()->text(), QStringLiteral("✓"));
    EXPECT_EQ(textColour(row->glyphLabel()), kGreen);
    EXPECT_TRUE(row->runButton()->isEnabled());
}

// During a full run the rows' own buttons disappear rather than going grey, and the window's
// button trades its text for a spinner; afterwards both are as before.
TEST_F(MainWindowTest, RunButtonsAreAbsentDuringRunAllAndComeBackAfter)
{
    auto stage = stageScript();
    stage->hold(DiagCheckID::KeysEnv);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);

    // The held check keeps the run from ending, so the state in the middle of it can be read
    // without a race.
    QCoro::Task<void> all = runner.runAll();
    ASSERT_TRUE(runner.isRunningAll());
    for (DiagCheckID id : allChecks())
        EXPECT_TRUE(window.checkRow(id)->runButton()->isHidden()) << rawValue(id).toStdString();
    EXPECT_FALSE(window.runAllButton()->isEnabled());
    // The caption is emptied rather than the button hidden, which leaves the button in place with
    // the spinner showing.
    EXPECT_TRUE(window.runAllButton()->text().isEmpty());
    EXPECT_FALSE(window.runAllSpinner()->isHidden());

    stage->release(DiagCheckID::KeysEnv);
    await(std::move(all));
    for (DiagCheckID id : allChecks()) {
        EXPECT_FALSE(window.checkRow(id)->runButton()->isHidden()) << rawValue(id).toStdString();
        // Back in sight is not enough: a button left disabled would keep its check from being run
        // alone.
        EXPECT_TRUE(window.checkRow(id)->runButton()->isEnabled()) << rawValue(id).toStdString();
    }
    EXPECT_TRUE(window.runAllButton()->isEnabled());
    EXPECT_EQ(window.runAllButton()->text(), QStringLiteral("Run All"));
    EXPECT_TRUE(window.runAllSpinner()->isHidden());
}

// Starts two checks by their own buttons and keeps both running, to show that a row is blocked by
// its own check and not by another's.
TEST_F(MainWindowTest, RunButtonStartsItsCheckAndOnlyItsOwnIsDisabled)
{
    auto stage = stageScript();
    stage->hold(DiagCheckID::GatewayHealth);
    stage->hold(DiagCheckID::VoiceWS);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);

    window.checkRow(DiagCheckID::GatewayHealth)->runButton()->click();
    // Read straight after the click, so the start must not wait for a later turn of the loop. The
    // window is not shown in this test, which keeps the release check out of the list.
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
    // 27 checks less the two started here. The loop has to turn before the released checks can end
    // and free their buttons.
    ASSERT_TRUE(spinUntil([&] { return runner.pendingCount() == 25; }));
    EXPECT_TRUE(window.checkRow(DiagCheckID::GatewayHealth)->runButton()->isEnabled());
}

// Runs two failures, a skip and a pass, and checks which of them show a detail box. The failing
// detail is full of markup and entities and has to come back character for character; QLabel left
// to itself would guess rich text from such a string.
TEST_F(MainWindowTest, FailedRowShowsItsDetailLiterallyOtherRowsNever)
{
    using enum DiagCheckID;
    auto stage = stageScript();
    // Tags, an entity and a link together: read as markup, the tags would vanish and "&amp;" would
    // turn into "&".
    stage->fail(OpenaiHTTP, QStringLiteral("<b>x</b> &amp; <a href=\"http://evil\">y</a>"));
    stage->fail(OpenRouterHTTP, QString());
    (*stage)[KeysEnv] = {DiagStatus::Skip, QStringLiteral("skipped detail"), QString(), 1ms};
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    // The order matters for the footer: the check that fails last decides the last error, here the
    // one with the empty detail.
    for (DiagCheckID id : {OpenaiHTTP, OpenRouterHTTP, KeysEnv, UpdateHost})
        await(runner.run(id));

    CheckRow *failed = window.checkRow(OpenaiHTTP);
    ASSERT_FALSE(failed->detailBox()->isHidden());
    EXPECT_EQ(failed->detailView()->text(), QStringLiteral("<b>x</b> &amp; <a href=\"http://evil\">y</a>"));
    EXPECT_EQ(failed->detailView()->palette().color(QPalette::Text), kRed);
    // The box is tinted with the text's red at low strength. The alpha is stored as an integer, so
    // it is compared with a tolerance rather than with exactly 0.12.
    EXPECT_EQ(failed->detailBox()->tint().red(), kRed.red());
    EXPECT_NEAR(failed->detailBox()->tint().alphaF(), 0.12, 0.01);
    EXPECT_EQ(failed->glyphLabel()->text(), QStringLiteral("✕"));
    EXPECT_EQ(textColour(failed->glyphLabel()), kRed);

    // An empty detail still shows its (empty) box.
    CheckRow *empty = window.checkRow(OpenRouterHTTP);
    EXPECT_FALSE(empty->detailBox()->isHidden());
    EXPECT_TRUE(empty->detailView()->text().isEmpty());

    // Passed and skipped rows keep their details to themselves.
    EXPECT_TRUE(window.checkRow(KeysEnv)->detailBox()->isHidden());
    EXPECT_EQ(window.checkRow(KeysEnv)->glyphLabel()->text(), QStringLiteral("–"));
    EXPECT_EQ(textColour(window.checkRow(KeysEnv)->glyphLabel()), toneColor(TextTone::Secondary));
    EXPECT_TRUE(window.checkRow(UpdateHost)->detailBox()->isHidden());

    // The last error is the latest failure, as plain text.
    QLabel *error = window.footer()->lastErrorLabel();
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(error->text(), runner.lastError());
    EXPECT_EQ(textColour(error), kRed);

    // No label in the window reads its text as markup.
    for (QLabel *label : window.findChildren<QLabel *>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

// Gives the footer an error of some 1600 characters and checks that it is cut to two lines, keeps
// its beginning and stays within its width.
TEST_F(MainWindowTest, LongLastErrorTakesAtMostTwoLinesOf360)
{
    auto stage = stageScript();
    stage->fail(DiagCheckID::QueryBasic, QStringLiteral("HTTP 402 · ") + QStringLiteral("credits ").repeated(200));
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    await(runner.run(DiagCheckID::QueryBasic));

    QLabel *error = window.footer()->lastErrorLabel();
    // The label's text already holds the line break, so the wrapping and shortening were done
    // before the text was set and can be checked without drawing.
    const QStringList lines = error->text().split(QLatin1Char('\n'));
    // The next lines index both entries, so a text that stayed on one line has to stop the test
    // here.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Basic chat query: HTTP 402")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("…")));
    EXPECT_LE(error->sizeHint().width(), Footer::kErrorWidth);
    // The limit is set on the label as well, so the layout cannot give it more room than the text
    // was broken for.
    EXPECT_LE(error->maximumWidth(), Footer::kErrorWidth);

    // A new Run All clears it.
    stage->behaviours.clear();
    await(runner.runAll());
    EXPECT_TRUE(error->isHidden());
}

// Opens and closes the logs of two checks independently, then runs everything again to see that an
// open log survives the moment when it has no text.
TEST_F(MainWindowTest, LogsOpenPerCheckAndStayOpenAcrossRuns)
{
    using enum DiagCheckID;
    auto stage = stageScript();
    stage->pass(GatewayStart, QStringLiteral("GET /health → 200\n{\"status\":\"ok\"}"));
    stage->fail(GatewayHealth, QStringLiteral("HTTP 503"), QStringLiteral("GET /health → 503"));
    // Passes without a log, which leaves its row without a disclosure to click.
    stage->pass(Database);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (DiagCheckID id : {GatewayStart, GatewayHealth, Database})
        await(runner.run(id));

    CheckRow *start = window.checkRow(GatewayStart);
    CheckRow *health = window.checkRow(GatewayHealth);
    EXPECT_TRUE(window.checkRow(Database)->logToggle()->isHidden());
    ASSERT_FALSE(start->logToggle()->isHidden());
    EXPECT_EQ(start->logToggle()->text(), QStringLiteral("Log"));
    EXPECT_TRUE(start->logBox()->isHidden());

    start->logToggle()->click();
    // Open logs are remembered by the check's identifier string, not by its row or its place in
    // the list.
    EXPECT_EQ(window.expandedLogs(), QSet<QString>{QStringLiteral("gateway.start")});
    EXPECT_FALSE(start->logBox()->isHidden());
    EXPECT_EQ(start->logView()->text(), QStringLiteral("GET /health → 200\n{\"status\":\"ok\"}"));
    // Either sign of a monospaced font will do, since which of them is set depends on how the font
    // was asked for.
    EXPECT_TRUE(start->logView()->font().fixedPitch() || start->logView()->font().styleHint() == QFont::Monospace);
    EXPECT_TRUE(health->logBox()->isHidden());

    // One opens and the other closes, and the set must follow both. Sharing a single open log
    // between rows would fail here.
    health->logToggle()->click();
    start->logToggle()->click();
    EXPECT_EQ(window.expandedLogs(), QSet<QString>{QStringLiteral("gateway.health")});
    EXPECT_TRUE(start->logBox()->isHidden());
    EXPECT_FALSE(health->logBox()->isHidden());

    // Run All empties the log (the disclosure goes) and brings it back open.
    stage->hold(GatewayHealth);
    // The start of the run clears the results, so this row has no log until its held check is
    // released.
    QCoro::Task<void> all = runner.runAll();
    EXPECT_TRUE(health->logToggle()->isHidden());
    EXPECT_TRUE(health->logBox()->isHidden());
    stage->release(GatewayHealth);
    await(std::move(all));
    // Nobody clicked in between: the box is open again because the choice was remembered while the
    // disclosure was hidden.
    EXPECT_FALSE(health->logToggle()->isHidden());
    EXPECT_FALSE(health->logBox()->isHidden());
    EXPECT_EQ(health->logView()->text(), QStringLiteral("GET /health → 503"));
}

// Follows three sections through failures, running checks, ticks and clicks. A change of the rows
// opens a section that holds a running or failed row; a tick opens nothing, and closing is left to
// the user.
TEST_F(MainWindowTest, SectionsOpenForRunningOrFailedRowsButNotOnATickAlone)
{
    using enum DiagCheckID;
    auto stage = stageScript();
    stage->fail(OpenaiHTTP, QStringLiteral("HTTP 401"));
    stage->hold(VoiceWS);
    stage->hold(GatewayStart);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    SectionBlock *keys = window.sectionBlock(DiagSection::KeysAuth);
    SectionBlock *gateway = window.sectionBlock(DiagSection::GatewayDatabase);
    SectionBlock *voice = window.sectionBlock(DiagSection::Voice);

    await(runner.run(OpenaiHTTP));
    // The check has ended by now, so it is the failure that leaves the section open.
    EXPECT_TRUE(keys->isExpanded());

    QCoro::Task<void> voiceRun = runner.run(VoiceWS);
    EXPECT_TRUE(voice->isExpanded());
    // The user closes the section with the failed row; ticks come and go.
    keys->toggle()->click();
    EXPECT_FALSE(keys->isExpanded());
    EXPECT_FALSE(window.expandedSections().contains(DiagSection::KeysAuth));
    int ticks = 0;
    QObject::connect(&runner, &DiagRunner::ticked, &window, [&] { ++ticks; });
    // The held voice check is still running, which keeps the ticks coming. Several are awaited so
    // that a section reopened by any of them would be caught.
    ASSERT_TRUE(spinUntil([&] { return ticks >= 3; }));
    EXPECT_FALSE(keys->isExpanded());

    // The next change of the rows opens it again: it still holds a failure.
    QCoro::Task<void> gatewayRun = runner.run(GatewayStart);
    EXPECT_TRUE(keys->isExpanded());
    EXPECT_TRUE(gateway->isExpanded());

    // A section closed during its last running check stays closed when it passes.
    gateway->toggle()->click();
    // Closed while its check still runs, so the next change of the rows is that check's end.
    EXPECT_FALSE(gateway->isExpanded());
    stage->release(GatewayStart);
    await(std::move(gatewayRun));
    // The row has passed and nothing else in the section runs or has failed, so this change gives
    // no reason to open it.
    EXPECT_FALSE(gateway->isExpanded());

    // The user can open any section; nothing closes one by itself, not even a new Run All.
    window.sectionBlock(DiagSection::Teardown)->toggle()->click();
    EXPECT_TRUE(window.expandedSections().contains(DiagSection::Teardown));
    // Both held checks have been let go and awaited before the full run, so it starts with nothing
    // still running.
    stage->release(VoiceWS);
    await(std::move(voiceRun));
    stage->behaviours.clear();
    await(runner.runAll());
    for (DiagSection s : {DiagSection::KeysAuth, DiagSection::Voice, DiagSection::Teardown})
        EXPECT_TRUE(window.sectionBlock(s)->isExpanded()) << rawValue(s).toStdString();
}

// Tries two font sizes and two update labels, each at the default and the minimum size, and checks
// the header's geometry: the window keeps its size, controls stay inside and apart, and texts fit.
TEST_F(MainWindowTest, WindowNeverResizesItselfForTheHeader)
{
    const QUrl page(QStringLiteral("https://downloads.example/releases/1.5.0"));
    const QString longLabel = QStringLiteral("1.5.0 (build 60) ") + QStringLiteral("with a very long name ").repeated(10);
    for (int points : {9, 14}) {
        for (const QString &label : {QStringLiteral("1.5.0 (build 60)"), longLabel}) {
            SCOPED_TRACE(points);
            SCOPED_TRACE(label.left(20).toStdString());
            // Set before the window is built, so that its widgets measure themselves with this
            // size from the start.
            QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), points));
            auto stage = stageScript();
            DiagRunner runner(stagedOptions(stage));
            MainWindow window(runner);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            // Puts the release straight into the runner, so the button appears in a window already
            // shown. That is when a growing header could push the window wider.
            DiagRunnerTestAccess::setAvailableUpdate(runner, label, page);
            ASSERT_FALSE(window.updateButton()->isHidden());
            spinFor(50ms);
            EXPECT_EQ(window.size(), QSize(860, 680));
            EXPECT_EQ(window.minimumSize(), QSize(720, 520));

            for (QSize size : {QSize(860, 680), QSize(720, 520)}) {
                window.resize(size);
                spinFor(50ms);
                EXPECT_EQ(window.size(), size);
                const std::vector<QAbstractButton *> controls{
                    window.startGatewayBox(), window.startWebRTCBox(), window.stopOnFailBox(), window.updateButton(),
                    window.copyReportButton(), window.runAllButton(), window.exitButton()};
                std::vector<QRect> rects;
                for (QAbstractButton *control : controls) {
                    // The controls may have different parents, so each rectangle is brought into
                    // the window's coordinates before they are compared.
                    const QRect inWindow(control->mapTo(&window, QPoint(0, 0)), control->size());
                    EXPECT_TRUE(window.rect().contains(inWindow)) << control->text().toStdString();
                    for (const QRect &other : rects)
                        EXPECT_FALSE(inWindow.intersects(other)) << control->text().toStdString();
                    // Added after its own comparison: each control is held against those before
                    // it, which covers every pair once and never a control against itself.
                    rects.push_back(inWindow);
                }
                // Every text but the update label's fits whole; the title
                // block never runs under the controls.
                for (QAbstractButton *control : controls) {
                    if (control != window.updateButton()) {
                        // The text's full width and at least 8 pixels more, so a caption cannot be
                        // clipped unnoticed. The update button is left out because it may shorten
                        // its label.
                        EXPECT_GE(control->width(), control->fontMetrics().horizontalAdvance(control->text()) + 8)
                            << control->text().toStdString();
                    }
                }
                const QWidget *titleBlock = window.titleLabel()->parentWidget();
                const QRect titleRect(titleBlock->mapTo(&window, QPoint(0, 0)), titleBlock->size());
                for (const QRect &control : rects)
                    EXPECT_FALSE(titleRect.intersects(control));
                // The title may be cut and must then end in an ellipsis, while the subtitle's text
                // has to stay complete in each of these cases.
                EXPECT_TRUE(window.titleLabel()->text() == QStringLiteral("VELK Diags")
                            || window.titleLabel()->text().endsWith(QStringLiteral("…")));
                EXPECT_EQ(window.subtitleLabel()->text(),
                          QStringLiteral("Readiness harness for Duvo gateway, keys, voice, and WebRTC"));
            }
        }
    }
    // The font belongs to the application and is set up once for the suite, so the tests that
    // follow need it back.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
}

// Takes the update button through its life: absent, shown with a label, clicked, relabelled and
// gone again.
TEST_F(MainWindowTest, UpdateButtonIsThereOnlyWhileANewerReleaseIsKnown)
{
    auto stage = stageScript();
    // Declared before the runner because the openURL lambda refers to it; it is therefore
    // destroyed after the runner.
    std::vector<QUrl> opened;
    DiagRunnerOptions options = stagedOptions(stage);
    // Records the address instead of opening a browser.
    options.openURL = [&opened](const QUrl &url) { opened.push_back(url); };
    DiagRunner runner(std::move(options));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QPushButton *update = window.updateButton();
    EXPECT_TRUE(update->isHidden());
    // The place of the neighbouring button without the update button, for comparison once it has
    // appeared.
    const int copyLeftWithout = window.copyReportButton()->x();

    const QUrl page(QStringLiteral("https://downloads.example/releases/1.5.0"));
    DiagRunnerTestAccess::setAvailableUpdate(runner, QStringLiteral("1.5.0 (build 60)"), page);
    ASSERT_FALSE(update->isHidden());
    EXPECT_EQ(update->text(), QStringLiteral("Update 1.5.0 (build 60)"));
    EXPECT_EQ(update->toolTip(), QStringLiteral("Newer release on ") + runner.endpoints().downloadHost()
                                     + QStringLiteral(" — opens the download page"));
    update->click();
    EXPECT_EQ(opened, std::vector<QUrl>{page});
    // Layouts are redone when the loop turns, so the positions below would be stale without this.
    spinFor(20ms);
    // The other controls made room for it.
    EXPECT_LT(update->x(), window.copyReportButton()->x());
    EXPECT_LE(window.copyReportButton()->x(), copyLeftWithout);

    // A label is shown as it is, "&" included.
    DiagRunnerTestAccess::setAvailableUpdate(runner, QStringLiteral("R&D 2"), page);
    // In a button's text a single "&" marks the next character as a shortcut. It has to be doubled
    // to be drawn once, so "R&D 2" is stored as "R&&D 2".
    EXPECT_EQ(update->text(), QStringLiteral("Update R&&D 2"));

    // Label and page are taken away together, as they were given.
    DiagRunnerTestAccess::setAvailableUpdate(runner, std::nullopt, std::nullopt);
    EXPECT_TRUE(update->isHidden());
}

// Compares the button's width with the width its label needs, for labels that must fit and for one
// that cannot, and checks that shortening affects what is drawn but not the stored text.
TEST_F(MainWindowTest, UpdateButtonShowsItsLabelWholeUnlessTheHeaderIsTooNarrowForIt)
{
    const QUrl page(QStringLiteral("https://downloads.example/releases/1.5.0"));
    const QString longLabel = QStringLiteral("1.5.0 (build 60) \u2014 spring release with the new voice stack");
    // The window's size, the release label, and whether the button is expected to show that label
    // uncut.
    struct Case {
        QSize window;
        QString label;
        bool whole;
    };
    // The same long label must fit even at the minimum width. The last case adds eight times 21
    // characters, 168 in all, which no header of 720 pixels can take.
    const QList<Case> cases = {
        {QSize(860, 680), longLabel, true},
        {QSize(720, 520), longLabel, true},
        {QSize(720, 520), QStringLiteral("R&D ") + longLabel, true},
        {QSize(720, 520), longLabel + QStringLiteral(" and a very long name").repeated(8), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label.left(24).toStdString());
        SCOPED_TRACE(c.window.width());
        auto stage = stageScript();
        DiagRunner runner(stagedOptions(stage));
        MainWindow window(runner);
        // Sized before it is shown, so the button appears in a header that already has the width
        // under test.
        window.resize(c.window);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        DiagRunnerTestAccess::setAvailableUpdate(runner, c.label, page);
        ElidedButton *update = window.updateButton();
        ASSERT_FALSE(update->isHidden());
        spinFor(50ms);
        EXPECT_EQ(window.size(), c.window);

        const QString full = QStringLiteral("Update ") + c.label;
        // Measured on the text as drawn, with a single "&", plus the same 8 pixels of room the
        // header test asks for.
        const int needed = update->fontMetrics().horizontalAdvance(full) + 8;
        const QRect inWindow(update->mapTo(&window, QPoint(0, 0)), update->size());
        EXPECT_TRUE(window.rect().contains(inWindow));
        if (c.whole) {
            EXPECT_GE(update->width(), needed);
            EXPECT_EQ(update->shownText().toStdString(), full.toStdString());
        } else {
            EXPECT_LT(update->width(), needed);
            EXPECT_TRUE(update->shownText().endsWith(QStringLiteral("…"))) << update->shownText().toStdString();
            // chopped(1) takes off the ellipsis, a single character. What is left must be the
            // beginning of the full text, so the cut is at the end and not in the middle.
            EXPECT_TRUE(full.startsWith(update->shownText().chopped(1)));
        }
        // The stored text is the whole label in either case, with each "&" doubled.
        EXPECT_EQ(update->text(), QString(full).replace(QLatin1Char('&'), QStringLiteral("&&")));
    }
}

// Clicks the heading's title, its summary and its toggle in turn and checks the section, the
// window's record of open sections and a row's visibility together.
TEST_F(MainWindowTest, ClickingASectionHeadingOpensAndClosesIt)
{
    auto stage = stageScript();
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Lets the release check end first, so that no change of the rows falls between the clicks.
    ASSERT_TRUE(spinUntil([&] { return runner.result(DiagCheckID::UpdateHost).status != DiagStatus::Running; }));

    SectionBlock *webrtc = window.sectionBlock(DiagSection::Webrtc);
    CheckRow *row = window.checkRow(DiagCheckID::WebrtcStack);
    // This window is shown, so isVisible() is meaningful here and tells that the closed section
    // hides its row.
    EXPECT_FALSE(row->isVisible());
    QTest::mouseClick(webrtc->titleLabel(), Qt::LeftButton);
    EXPECT_TRUE(webrtc->isExpanded());
    EXPECT_TRUE(window.expandedSections().contains(DiagSection::Webrtc));
    EXPECT_TRUE(row->isVisible());
    // A click on another part of the heading closes it again: the whole heading acts, not just the
    // title.
    QTest::mouseClick(webrtc->summaryLabel(), Qt::LeftButton);
    EXPECT_FALSE(webrtc->isExpanded());
    EXPECT_FALSE(window.expandedSections().contains(DiagSection::Webrtc));
    EXPECT_FALSE(row->isVisible());
    webrtc->toggle()->click();
    EXPECT_TRUE(webrtc->isExpanded());
}

// Replaces the window's quit action with a counter and reaches it by button and by shortcut.
TEST_F(MainWindowTest, ExitButtonAndCtrlQQuit)
{
    auto stage = stageScript();
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    int quits = 0;
    // Without a handler of the test's own, the first click would ask the test program itself to
    // quit.
    window.setQuitHandler([&] { ++quits; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    window.exitButton()->click();
    EXPECT_EQ(quits, 1);
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    // Two, not one: the shortcut must add a call of its own and must not fire twice.
    EXPECT_EQ(quits, 2);
}

// Runs a single check and copies by the header's button, which is off while each row is idle.
TEST_F(MainWindowTest, CopyReportButtonCopiesTheReportOnceARowHasLeftIdle)
{
    auto stage = stageScript();
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    EXPECT_FALSE(window.copyReportButton()->isEnabled());
    // One check is enough; the button does not wait for a full run.
    await(runner.run(DiagCheckID::KeysEnv));
    ASSERT_TRUE(window.copyReportButton()->isEnabled());

    CopiedReports copied(window);
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    window.copyReportButton()->click();
    ASSERT_EQ(copied.reports.size(), 1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), copied.reports.first());
    EXPECT_EQ(withoutTimestamp(copied.reports.first()), withoutTimestamp(runner.markdownReport()));
}

// Feeds a failing row 20000 and 90000 characters without a space to break at, so lines have to
// break inside words. The views must grow in height while the window's width and the list's
// horizontal range stay put.
TEST_F(MainWindowTest, LongDetailsAndLogsWithoutSpacesWrapInsideTheWindow)
{
    using enum DiagCheckID;
    const QString detail = QStringLiteral("HTTP 400 · ") + QStringLiteral("x").repeated(20000);
    const QString log = QStringLiteral("{\"blob\":\"") + QStringLiteral("abc").repeated(30000) + QStringLiteral("\"}");
    auto stage = stageScript();
    stage->fail(WebrtcVoiceREST, detail, log);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    await(runner.run(WebrtcVoiceREST));
    CheckRow *row = window.checkRow(WebrtcVoiceREST);
    row->logToggle()->click();
    QScrollArea *list = window.sectionList();
    // Wrapping changes heights, which may bring the list's scroll bar and
    // narrow the views again: the layout settles over a few event-loop turns.
    const auto settled = [&] {
        for (TextView *view : {row->detailView(), row->logView()}) {
            // Not settled while a view is shorter than its text or wider than what the list shows.
            // Both views are checked, as a change in one can move the other.
            if (view->height() < view->contentHeight() || view->width() > list->viewport()->width())
                return false;
        }
        return true;
    };
    // The result is not looked at: if the layout has not settled in time, the expectations below
    // fail and say which measure is off.
    spinUntil(settled, 5s);

    EXPECT_EQ(window.size(), QSize(860, 680));
    EXPECT_EQ(window.minimumWidth(), MainWindow::kMinimumWidth);
    EXPECT_LE(list->widget()->width(), list->viewport()->width());
    // A maximum of zero means there is nothing to scroll sideways to.
    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);

    for (TextView *view : {row->detailView(), row->logView()}) {
        EXPECT_FALSE(view->isHidden());
        EXPECT_LE(view->width(), list->viewport()->width());
        // The one line wrapped into many lines at the view's width, all of
        // them shown: the view is as tall as its text.
        EXPECT_GT(view->contentHeight(), 3 * view->fontMetrics().height());
        EXPECT_GE(view->height(), view->contentHeight());
        EXPECT_TRUE(view->findChildren<QScrollBar *>().isEmpty());
        // Counts lines of the stored text, not the rows it was wrapped into. Without a line feed
        // it stays 1 however tall the view is.
        EXPECT_EQ(view->lineCount(), 1);
    }
    EXPECT_EQ(row->detailView()->text(), detail);
    EXPECT_EQ(row->logView()->text(), log);
    // The window's list scrolls instead.
    EXPECT_GT(list->verticalScrollBar()->maximum(), 0);

    // A narrower window wraps the text into more lines, all still shown.
    const int logHeight = row->logView()->height();
    window.resize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight);
    // The loop must turn before settled() is asked again: the measures from before the resize
    // could still satisfy it.
    spinFor(100ms);
    spinUntil(settled, 5s);
    for (TextView *view : {row->detailView(), row->logView()}) {
        EXPECT_GE(view->height(), view->contentHeight());
        EXPECT_LE(view->width(), list->viewport()->width());
    }
    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
    // The same text in less width needs more rows, so an unchanged height would mean that the view
    // had not wrapped it again.
    EXPECT_GT(row->logView()->height(), logHeight);
}

// Three short lines must give a view of about three lines' height, neither cut nor padded to some
// fixed size.
TEST_F(MainWindowTest, ShortTextViewsAreAsTallAsTheirText)
{
    auto stage = stageScript();
    stage->pass(DiagCheckID::GatewayStart, QStringLiteral("one\ntwo\nthree"));
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    await(runner.run(DiagCheckID::GatewayStart));
    CheckRow *row = window.checkRow(DiagCheckID::GatewayStart);
    row->logToggle()->click();
    TextView *view = row->logView();
    const int lineHeight = view->fontMetrics().lineSpacing();
    spinUntil([&] { return view->height() >= 3 * lineHeight - 3; }, 5s);
    EXPECT_GE(view->height(), 3 * lineHeight - 3);
    // With a line spacing of 15 pixels the height may lie between 42 and 51, which leaves room for
    // small margins but not for a fourth line.
    EXPECT_LE(view->height(), 3 * lineHeight + 6);
    EXPECT_TRUE(view->findChildren<QScrollBar *>().isEmpty());
}

namespace {

// Selects characters [from, to) of a text view's text and copies them the
// way a user's Ctrl+C does; gives what landed on the clipboard.
QString copySelection(TextView *view, int from, int to)
{
    // The stale text goes onto the clipboard after selecting and before the key. If the copy does
    // nothing the caller gets "stale" back, not the result of an earlier copy that happened to
    // match.
    view->setSelection(from, to);
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    view->setFocus();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    return QGuiApplication::clipboard()->text();
}

} // namespace

// Builds a log of awkward characters, shows it in full and copies it whole and in pieces. Each
// piece is compared with the same range of the stored string, so the view may not normalise line
// ends or spaces on the way.
TEST_F(MainWindowTest, LogIsShownWholeAndCopiesExactlyAsStored)
{
    using enum DiagCheckID;
    // Many lines, one line far longer than a screen, Windows line ends, a
    // lone carriage return, no-break spaces, tabs and characters outside the
    // basic plane: all of it comes back from the clipboard unchanged.
    QString log;
    for (int i = 0; i < 400; ++i)
        log += QStringLiteral("GET /voice/ready → 200 {\"ready\":true,\"line\":%1}\n").arg(i);
    // Remembers where the long line begins, so that the pieces below can be placed inside it
    // whatever the length of the lines before.
    const int longLineStart = int(log.size());
    // Over 10000 characters in one line, so a piece can start and end deep inside a line that
    // wraps many times.
    log += QStringLiteral("{\"body\":\"") + QStringLiteral("0123456789").repeated(1000) + QStringLiteral("\"}\n");
    log += QStringLiteral("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nold\rnew\n");
    // The literal is split before "b" because a hexadecimal escape takes in every hex digit that
    // follows it, and "b" is one.
    log += QString::fromUtf8("a\xC2\xA0" "b\tc \xF0\x9F\x98\x80 \xE2\x80\xA8 end");

    auto stage = stageScript();
    stage->fail(WebrtcReadyDetail, QStringLiteral("HTTP 503 ") + QStringLiteral("z").repeated(6000), log);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    window.show();
    // Active and not just exposed, because the copies below need the keyboard focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    await(runner.run(WebrtcReadyDetail));
    CheckRow *row = window.checkRow(WebrtcReadyDetail);
    row->logToggle()->click();
    TextView *view = row->logView();

    // Whole: no height limit and no scrolling of its own. The list's layout
    // settles over a few turns of the event loop.
    const int lineHeight = view->fontMetrics().lineSpacing();
    QScrollArea *list = window.sectionList();
    // The list's range is the content's height less the viewport's. With 400 lines in the log, the
    // content alone is at least 400 line heights tall.
    spinUntil([&] { return list->verticalScrollBar()->maximum() >= 400 * lineHeight - list->viewport()->height(); }, 5s);
    EXPECT_GE(view->height(), 400 * lineHeight);
    EXPECT_TRUE(view->findChildren<QScrollBar *>().isEmpty());
    EXPECT_GE(list->verticalScrollBar()->maximum(), 400 * lineHeight - list->viewport()->height());

    // The wheel over the log is left to the window's list (a real wheel
    // event goes on to the parents when it is not accepted).
    const QPoint inside = view->rect().center();
    // A step of -120 is one notch of an ordinary wheel, downwards.
    QWheelEvent wheel(inside, view->mapToGlobal(inside), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &wheel);
    EXPECT_FALSE(wheel.isAccepted());

    // Copies give the stored text: all of it, and pieces across the long
    // line, the line ends and the special characters.
    const int n = int(log.size());
    view->setFocus();
    view->selectAll();
    // Set after selectAll(), so that what is read afterwards can come from the key press alone.
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), log);
    const int crlf = int(log.indexOf(QStringLiteral("\r\n")));
    // The pieces lie inside the long line, run across its end, take just one line end, start right
    // after it, and reach the very end of the text. {0, 77} ends inside the second line, as the
    // first is 47 characters long with its line feed.
    const std::vector<std::pair<int, int>> pieces{
        {longLineStart + 4000, longLineStart + 9000}, {longLineStart + 10, crlf + 30}, {crlf, crlf + 2},
        {crlf + 2, crlf + 40}, {crlf - 3, n}, {n - 12, n}, {0, 77}};
    for (const auto &[from, to] : pieces)
        EXPECT_EQ(copySelection(view, from, to), log.mid(from, to - from)) << from << ".." << to;

    // The red detail copies the same way.
    const QString detail = runner.result(WebrtcReadyDetail).detail;
    EXPECT_EQ(copySelection(row->detailView(), 0, int(detail.size())), detail);
    EXPECT_TRUE(row->detailView()->findChildren<QScrollBar *>().isEmpty());
}

// Shows a log of 20000 lines followed by a megabyte in one line, and checks that the view holds
// all of it and that the list can be scrolled to its end.
TEST_F(MainWindowTest, MultiMegabyteLogIsShownWhole)
{
    using enum DiagCheckID;
    QString log;
    for (int i = 0; i < 20000; ++i)
        log += QStringLiteral("GET /voice/ready → 200 {\"ready\":true,\"line\":%1}\n").arg(i);
    log += QStringLiteral("y").repeated(1 << 20); // one megabyte without a line feed
    ASSERT_GT(log.size(), 1024 * 1024);

    auto stage = stageScript();
    stage->pass(WebrtcReadyDetail, log);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    await(runner.run(WebrtcReadyDetail));

    CheckRow *row = window.checkRow(WebrtcReadyDetail);
    row->logToggle()->click();
    TextView *view = row->logView();
    spinUntil([&] { return view->height() >= 20000 * view->fontMetrics().lineSpacing(); }, 5s);
    EXPECT_EQ(view->text(), log);
    // 20000 lines that each end in a line feed, and the last one, which has none.
    EXPECT_EQ(view->lineCount(), 20001);
    EXPECT_GE(view->height(), 20000 * view->fontMetrics().lineSpacing());
    EXPECT_TRUE(view->findChildren<QScrollBar *>().isEmpty());
    EXPECT_EQ(window.size(), QSize(860, 680));

    // The window keeps drawing and the list reaches the end of the log.
    QCoro::Task<void> other = runner.run(VoiceWS);
    // Another check runs to its end while the huge log is open, so the window has to take in a
    // change of the rows in that state.
    await(std::move(other));
    QScrollBar *bar = window.sectionList()->verticalScrollBar();
    bar->setValue(bar->maximum());
    EXPECT_FALSE(window.grab().isNull());
    const QPoint logEnd = view->mapTo(window.sectionList()->widget(), QPoint(0, view->height()));
    // The log's lower edge is measured in the list's content. What can be seen ends at the scroll
    // position plus the viewport's height, so at the maximum the log's last line must lie above
    // that.
    EXPECT_LE(logEnd.y(), bar->value() + window.sectionList()->viewport()->height());
}

namespace {

// Counts the paint events of one window's widgets.
struct PaintCounter : QObject {
    // Installed on the application, the filter sees the events of every object in it;
    // eventFilter() narrows them down to one window.
    explicit PaintCounter(QWidget *window) : m_window(window) { qApp->installEventFilter(this); }
    ~PaintCounter() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The type is checked before the cast, since not every watched object is a widget.
        // Comparing window() leaves out paints of other top-level windows.
        if (event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == m_window)
            ++count;
        // False lets the event go on to its widget, so counting does not change what is drawn.
        return false;
    }
    // Grows for as long as the counter lives; a test takes the difference of two readings to count
    // the paints in between.
    int count = 0;

private:
    // Compared as an address and never followed.
    QWidget *m_window;
};

// The widgets that follow `from` in the keyboard's order while it stays in `row`.
QList<QWidget *> followingInRow(QWidget *row, QWidget *from)
{
    QList<QWidget *> out;
    // The focus chain is a ring, so coming back to the starting widget ends the walk if leaving
    // the row does not.
    for (QWidget *w = from->nextInFocusChain(); w != from && row->isAncestorOf(w); w = w->nextInFocusChain())
        out.append(w);
    return out;
}

} // namespace

// Brackets the window's own handling of each change between two readings of a paint counter and
// expects no paint in between. A widget redrawn on the spot, rather than marked for a later
// update, would make the difference larger than zero.
TEST_F(MainWindowTest, RowChangesAreDrawnWhenTheEventLoopTurnsNeverWhileTheWindowTakesThemIn)
{
    using enum DiagCheckID;
    auto stage = stageScript();
    stage->fail(OpenaiHTTP, QStringLiteral("HTTP 401"), QStringLiteral("GET /v1/models → 401"));
    DiagRunner runner(stagedOptions(stage));
    // Paints counted from just before the window hears of a change to just after.
    std::optional<int> paintsBefore;
    QList<int> paintsWhileTakingIn;
    // Null until the window is up and quiet. The two handlers do nothing before that, so paints
    // from the launch are left out.
    PaintCounter *counter = nullptr;
    // Connected before the window exists, so this reading comes ahead of the window's own handler.
    // The one for resultsChanged is connected after the window was built and reads last; moving
    // either connection would spoil the bracket.
    QObject::connect(&runner, &DiagRunner::rowChanged, &runner, [&] {
        if (counter)
            paintsBefore = counter->count;
    });
    MainWindow window(runner);
    QObject::connect(&runner, &DiagRunner::resultsChanged, &runner, [&] {
        if (counter && paintsBefore)
            paintsWhileTakingIn.append(counter->count - *paintsBefore);
        // Cleared so that a later resultsChanged without a row change before it is not measured
        // against an old reading.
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
    // Compared with a list of zeros of the same length, so a failure prints every difference and
    // not just that there was one.
    EXPECT_EQ(paintsWhileTakingIn, QList<int>(paintsWhileTakingIn.size(), 0));
    // And what changed is drawn once the loop turns.
    ASSERT_TRUE(spinUntil([&] { return paints.count > 0; }));
    // The counter is destroyed before the window and the runner. Null keeps the handlers from
    // reading it after that.
    counter = nullptr;
}

// Counts the text views in the window as rows fail, pass and have their logs opened, to show that
// none is made ahead of need.
TEST_F(MainWindowTest, DetailAndLogViewsAreMadeWhenFirstShown)
{
    using enum DiagCheckID;
    auto stage = stageScript();
    stage->fail(OpenaiHTTP, QStringLiteral("HTTP 401"), QStringLiteral("GET /v1/models → 401"));
    stage->pass(GatewayStart, QStringLiteral("GET /health → 200"));
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    EXPECT_TRUE(window.findChildren<TextView *>().isEmpty());

    await(runner.run(OpenaiHTTP));
    CheckRow *failed = window.checkRow(OpenaiHTTP);
    ASSERT_NE(failed->detailView(), nullptr);
    EXPECT_EQ(failed->detailView()->text(), QStringLiteral("HTTP 401"));
    EXPECT_EQ(failed->detailView()->parentWidget(), failed->detailBox());
    // Its log stays behind its closed disclosure, without a view.
    EXPECT_EQ(failed->logView(), nullptr);
    // One view in the whole window: the failed row's detail. Its log has text but was not opened.
    EXPECT_EQ(window.findChildren<TextView *>().size(), 1);

    // A passed row with a log: no detail view, the log's view once opened.
    await(runner.run(GatewayStart));
    CheckRow *passed = window.checkRow(GatewayStart);
    EXPECT_EQ(passed->detailView(), nullptr);
    passed->logToggle()->click();
    // Stops the test here if the click made no view, since the lines below use the pointer.
    ASSERT_NE(passed->logView(), nullptr);
    EXPECT_EQ(passed->logView()->parentWidget(), passed->logBox());
    EXPECT_EQ(passed->logView()->text(), QStringLiteral("GET /health → 200"));
    EXPECT_TRUE(passed->logView()->font().fixedPitch() || passed->logView()->font().styleHint() == QFont::Monospace);
    // In the keyboard's order each view follows the control above it.
    EXPECT_TRUE(followingInRow(failed, failed->runButton()).contains(failed->detailView()));
    // A widget made late joins the end of the window's focus chain by default. Found within its
    // row, the view must have been moved to its place in the order.
    EXPECT_TRUE(followingInRow(passed, passed->logToggle()).contains(passed->logView()));
}

// Counts paints from before the window is shown and reads the count at the moment the release
// check starts.
TEST_F(MainWindowTest, TheReleaseCheckStartsOnlyAfterTheWindowHasDrawnItsFirstFrame)
{
    auto stage = stageScript();
    stage->hold(DiagCheckID::UpdateHost);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    PaintCounter paints(&window);
    // Empty means that the check has not started, which is kept apart from a start with zero
    // paints.
    std::optional<int> paintsAtStart;
    // Set before the window is shown, because the start it waits for follows from the showing.
    stage->onStart = [&](DiagCheckID id) {
        if (id == DiagCheckID::UpdateHost)
            paintsAtStart = paints.count;
    };

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(paintsAtStart.has_value());
    EXPECT_GT(*paintsAtStart, 0);
    // The held check is let go and awaited so that nothing is still running when the runner is
    // destroyed.
    stage->release(DiagCheckID::UpdateHost);
    ASSERT_TRUE(spinUntil([&] { return runner.result(DiagCheckID::UpdateHost).status == DiagStatus::Pass; }));
}

// Compares the screen's picture with a complete new drawing of the window after each change. A
// spot that changed but was left out of a partial repaint keeps its old pixels and makes the two
// differ.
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
        // Delivers what is still queued after the wait, such as layout and update requests, so the
        // picture does not lag behind the widgets.
        QCoreApplication::sendPostedEvents();
        return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    // grab() renders the widgets anew and does not read the screen. Both pictures are brought to
    // one pixel format, so that the comparison is about colours alone.
    const auto drawnAfresh = [&] { return window.grab().toImage().convertToFormat(QImage::Format_RGB32); };
    // One check at a time: the summary's bar moves on with each, as do the
    // row, its heading and the counts.
    for (DiagCheckID id : {KeysEnv, OpenaiHTTP, OpenRouterHTTP, GatewayStart, GatewayHealth, Database}) {
        await(runner.run(id));
        // The screen is read before the fresh drawing is made, so that making the latter cannot
        // touch up the picture under test.
        const QImage screen = onScreen();
        // Tells a screen that could not be read apart from one that differs.
        ASSERT_FALSE(screen.isNull());
        EXPECT_TRUE(screen == drawnAfresh()) << rawValue(id).toStdString();
    }
    // A whole run, from the bar emptied at its start to the bar full.
    await(runner.runAll());
    const QImage screen = onScreen();
    const QImage fresh = drawnAfresh();
    // Compared inside EXPECT_TRUE, so a mismatch reports a plain false and does not try to print
    // two images.
    EXPECT_TRUE(screen == fresh);
}
