// The rows and their sections: what a row shows for its result, its detail
// and log, the sections' summaries and opening, the footer's last error.
#include "MainWindowFixture.h"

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
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

// The widgets that follow `from` in the keyboard's order while it stays in `row`.
QList<QWidget *> followingInRow(QWidget *row, QWidget *from)
{
    QList<QWidget *> out;
    // Qt's focus chain is a ring through the whole window, so the walk stops when it leaves the
    // row or comes back to its start. A widget is not its own ancestor, so reaching the row itself
    // also ends it. The starting widget is never in the result.
    for (QWidget *w = from->nextInFocusChain(); w != from && row->isAncestorOf(w); w = w->nextInFocusChain())
        out.append(w);
    return out;
}

} // namespace

// Reads the window before any check has run. It is deliberately not shown, because showing it
// starts the release check. For the same reason the test asks isHidden, which tells a widget's own
// state, and not isVisible, which is false for every child of a window that is not on screen.
TEST_F(MainWindowTest, FreshWindowShowsEveryCheckPending)
{
    auto stage = stageScript();
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);

    // The line has no skipped piece while nothing has been skipped.
    EXPECT_EQ(window.summaryBar()->countsText(), QStringLiteral("✓ 0 passed · ✕ 0 failed · ◔ 27 pending"));
    EXPECT_EQ(window.summaryBar()->elapsedLabel()->text(), QStringLiteral("0.0s elapsed"));
    EXPECT_EQ(textColour(window.summaryBar()->passedLabel()), kGreen);
    // A failed count of zero keeps the quiet colour, while the passed count is green even at zero.
    EXPECT_EQ(textColour(window.summaryBar()->failedLabel()), toneColor(TextTone::Secondary));
    EXPECT_EQ(window.summaryBar()->progressBar()->value(), 0);

    QStringList titles;
    QStringList summaries;
    // Titles and summaries are collected in the order of allSections, so the comparisons below
    // test that each section's texts stand in the right place.
    for (DiagSection s : allSections()) {
        SectionBlock *block = window.sectionBlock(s);
        // An ASSERT is needed because the next lines dereference the block; an EXPECT would carry
        // on with a null pointer.
        ASSERT_NE(block, nullptr);
        titles.append(block->titleLabel()->text());
        summaries.append(block->summaryLabel()->text());
        EXPECT_FALSE(block->isExpanded());
        EXPECT_EQ(textColour(block->summaryLabel()), toneColor(TextTone::Secondary));
    }
    EXPECT_EQ(titles,
              (QStringList{QStringLiteral("Keys & auth"), QStringLiteral("Gateway & database"), QStringLiteral("Voice"),
                           QStringLiteral("LiveAvatar"), QStringLiteral("WebRTC"), QStringLiteral("Teardown")}));
    // The sections together hold each check once: 4 + 4 + 1 + 5 + 12 + 1 = 27, the pending count
    // above.
    EXPECT_EQ(summaries,
              (QStringList{QStringLiteral("4 pending"), QStringLiteral("4 pending"), QStringLiteral("1 pending"),
                           QStringLiteral("5 pending"), QStringLiteral("12 pending"), QStringLiteral("1 pending")}));
    EXPECT_TRUE(window.expandedSections().isEmpty());
    EXPECT_TRUE(window.expandedLogs().isEmpty());

    // Header.
    EXPECT_EQ(window.titleLabel()->fullText(), QStringLiteral("VELK Diags"));
    EXPECT_EQ(window.subtitleLabel()->text(),
              QStringLiteral("Readiness harness for Duvo gateway, keys, voice, and WebRTC"));
    // An elided label may show a shortened text in a narrow space, so its full text is compared
    // instead.
    EXPECT_EQ(window.versionLabel()->fullText(), currentVersionLabel());
    EXPECT_EQ(window.versionLabel()->toolTip(), QStringLiteral("Marketing version (build)"));
    // There is nothing to report while every check is idle; the button comes on when a first check
    // starts.
    EXPECT_FALSE(window.copyReportButton()->isEnabled());
    EXPECT_EQ(window.copyReportButton()->text(), QStringLiteral("Copy report"));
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
        // The expected title and tooltip come from the same functions and endpoints as the
        // runner's, so this tests that each row has the texts of its own check, not how they are
        // worded.
        EXPECT_EQ(row->titleLabel()->text(), title(id, runner.endpoints()));
        EXPECT_EQ(row->titleLabel()->toolTip(), blurb(id, runner.endpoints()));
        EXPECT_EQ(row->metaLabel()->text(), QString());
        EXPECT_FALSE(row->runButton()->isHidden());
        EXPECT_TRUE(row->runButton()->isEnabled());
        EXPECT_TRUE(row->detailBox()->isHidden());
        EXPECT_TRUE(row->logToggle()->isHidden());
    }

    // Footer.
    EXPECT_EQ(window.footer()->gatewayLabel()->text(), QStringLiteral("Gateway http://127.0.0.1:8741"));
    EXPECT_EQ(window.footer()->keySummaryLabel()->fullText(), runner.keySummary());
    EXPECT_EQ(window.footer()->versionLabel()->text(), QStringLiteral("VELK Diags ") + currentVersionLabel());
    EXPECT_TRUE(window.footer()->lastErrorLabel()->isHidden());
}

// Compares four outcomes side by side: a failure with markup in its detail, a failure with an
// empty detail, a skip with a detail and a pass. Only the two failures may open a detail box.
TEST_F(MainWindowTest, FailedRowShowsItsDetailLiterallyOtherRowsNever)
{
    using enum DiagCheckID;
    auto stage = stageScript();
    // Tags, an entity and a link are all in the detail, so escaping it or turning it into rich
    // text on the way to the view would change the string compared below.
    stage->fail(OpenaiHTTP, QStringLiteral("<b>x</b> &amp; <a href=\"http://evil\">y</a>"));
    stage->fail(OpenRouterHTTP, QString());
    (*stage)[KeysEnv] = {DiagStatus::Skip, QStringLiteral("skipped detail"), QString(), 1ms};
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    // Each check is awaited before the next starts, so OpenRouterHTTP is the later of the two
    // failures and decides the footer's last error.
    for (DiagCheckID id : {OpenaiHTTP, OpenRouterHTTP, KeysEnv, UpdateHost})
        await(runner.run(id));

    CheckRow *failed = window.checkRow(OpenaiHTTP);
    ASSERT_FALSE(failed->detailBox()->isHidden());
    EXPECT_EQ(failed->detailView()->text(), QStringLiteral("<b>x</b> &amp; <a href=\"http://evil\">y</a>"));
    EXPECT_EQ(failed->detailView()->palette().color(QPalette::Text), kRed);
    EXPECT_EQ(failed->detailBox()->tint().red(), kRed.red());
    // The tolerance is needed because QColor stores alpha as an integer: in 8 bits the nearest
    // step to 0.12 is 31/255, about 0.1216.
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

// Feeds the footer a detail of more than 1600 characters and checks that the text is cut to fit,
// in both height and width, rather than left to stretch the footer.
TEST_F(MainWindowTest, LongLastErrorTakesAtMostTwoLinesOf360)
{
    auto stage = stageScript();
    stage->fail(DiagCheckID::QueryBasic, QStringLiteral("HTTP 402 · ") + QStringLiteral("credits ").repeated(200));
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    await(runner.run(DiagCheckID::QueryBasic));

    QLabel *error = window.footer()->lastErrorLabel();
    // The label's text carries its own line break, which is why its lines can be counted by
    // splitting.
    const QStringList lines = error->text().split(QLatin1Char('\n'));
    // With fewer than two lines, lines[1] below would be out of range, so the test must stop here.
    ASSERT_EQ(lines.size(), 2);
    // The check's title comes before its detail, and the cut falls at the end of the second line,
    // where the ellipsis marks it.
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Basic chat query: HTTP 402")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("…")));
    // The size hint shows that the cut text itself fits the width; the maximum keeps a layout from
    // giving the label more.
    EXPECT_LE(error->sizeHint().width(), Footer::kErrorWidth);
    EXPECT_LE(error->maximumWidth(), Footer::kErrorWidth);

    // A new Run All clears it.
    stage->behaviours.clear();
    // With the script cleared every check passes, so no new failure can fill the label again after
    // the run has emptied it.
    await(runner.runAll());
    EXPECT_TRUE(error->isHidden());
}

// Uses a pass with a log, a failure with a log and a pass without one. Whether a log is open is
// remembered for each check, apart from the log's text, so it can outlast a moment in which there
// is no text to show.
TEST_F(MainWindowTest, LogsOpenPerCheckAndStayOpenAcrossRuns)
{
    using enum DiagCheckID;
    auto stage = stageScript();
    // The log has two lines, so the comparison below also proves that the view keeps the line
    // break.
    stage->pass(GatewayStart, QStringLiteral("GET /health → 200\n{\"status\":\"ok\"}"));
    stage->fail(GatewayHealth, QStringLiteral("HTTP 503"), QStringLiteral("GET /health → 503"));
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
    // The set holds the checks' raw names as strings, unlike the set of open sections, which holds
    // the enum values.
    EXPECT_EQ(window.expandedLogs(), QSet<QString>{QStringLiteral("gateway.start")});
    EXPECT_FALSE(start->logBox()->isHidden());
    EXPECT_EQ(start->logView()->text(), QStringLiteral("GET /health → 200\n{\"status\":\"ok\"}"));
    // Either property is enough, since a font can ask for a monospace style without being flagged
    // as fixed pitch.
    EXPECT_TRUE(start->logView()->font().fixedPitch() || start->logView()->font().styleHint() == QFont::Monospace);
    EXPECT_TRUE(health->logBox()->isHidden());

    // Opening one log and closing the other shows that the rows do not share their state: after
    // both clicks gateway.health alone is left in the set.
    health->logToggle()->click();
    start->logToggle()->click();
    EXPECT_EQ(window.expandedLogs(), QSet<QString>{QStringLiteral("gateway.health")});
    EXPECT_TRUE(start->logBox()->isHidden());
    EXPECT_FALSE(health->logBox()->isHidden());

    // Run All empties the log (the disclosure goes) and brings it back open.
    stage->hold(GatewayHealth);
    // Holding the check stretches the moment between the old result and the new one, so the row
    // can be looked at while it has no log.
    QCoro::Task<void> all = runner.runAll();
    EXPECT_TRUE(health->logToggle()->isHidden());
    EXPECT_TRUE(health->logBox()->isHidden());
    stage->release(GatewayHealth);
    // The script still makes this check fail with the same log. No click comes in between, so the
    // box can be open again only because its state was kept.
    await(std::move(all));
    EXPECT_FALSE(health->logToggle()->isHidden());
    EXPECT_FALSE(health->logBox()->isHidden());
    EXPECT_EQ(health->logView()->text(), QStringLiteral("GET /health → 503"));
}

// Counts the text views in the whole window to prove that none is built before it has something to
// show. A detail and a log view for each of the 27 rows would otherwise mean 54 widgets in a fresh
// window.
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
    // A failure shows its detail without a click, so its view must exist as soon as the run is
    // over.
    ASSERT_NE(failed->detailView(), nullptr);
    EXPECT_EQ(failed->detailView()->text(), QStringLiteral("HTTP 401"));
    EXPECT_EQ(failed->detailView()->parentWidget(), failed->detailBox());
    // Its log stays behind its closed disclosure, without a view.
    EXPECT_EQ(failed->logView(), nullptr);
    // This failure has both a detail and a log, but just the detail is on view, hence one widget
    // and not two.
    EXPECT_EQ(window.findChildren<TextView *>().size(), 1);

    // A passed row with a log: no detail view, the log's view once opened.
    await(runner.run(GatewayStart));
    CheckRow *passed = window.checkRow(GatewayStart);
    EXPECT_EQ(passed->detailView(), nullptr);
    // The click both opens the box and brings its view into being, so the view is asked for only
    // after it.
    passed->logToggle()->click();
    ASSERT_NE(passed->logView(), nullptr);
    EXPECT_EQ(passed->logView()->parentWidget(), passed->logBox());
    EXPECT_EQ(passed->logView()->text(), QStringLiteral("GET /health → 200"));
    EXPECT_TRUE(passed->logView()->font().fixedPitch() || passed->logView()->font().styleHint() == QFont::Monospace);
    // In the keyboard's order each view follows the control above it.
    EXPECT_TRUE(followingInRow(failed, failed->runButton()).contains(failed->detailView()));
    // Qt puts a newly made child at the end of its window's focus chain. A view made this late
    // must therefore be moved behind its control, or Tab would reach it after all the other rows.
    EXPECT_TRUE(followingInRow(passed, passed->logToggle()).contains(passed->logView()));
}

// Runs some checks to their end, leaves others running, and reads one section's summary in that
// state. Each case has its own runner and window, so no result carries over into the next.
TEST_F(MainWindowTest, SectionSummaryAndColourFollowTheRows)
{
    using enum DiagCheckID;
    // The checks in run are awaited one by one. Those in held are started and left unfinished
    // while the summary is read, so the script must hold each of them too, or they would not still
    // be running then.
    struct Case {
        const char *name;
        DiagSection section;
        std::function<void(FakeScript &)> script;
        QList<DiagCheckID> run;
        QList<DiagCheckID> held;
        QString text;
        TextTone tone;
    };
    const std::vector<Case> cases{
        {"failed",
         DiagSection::KeysAuth,
         [](FakeScript &s) { s.fail(OpenaiHTTP, QStringLiteral("HTTP 401")); },
         {UpdateHost, OpenaiHTTP},
         {},
         QStringLiteral("1/4 passed, 1 failed"),
         TextTone::Red},
        {"failed wins over running",
         DiagSection::KeysAuth,
         [](FakeScript &s) {
             // The running row gets no mention and the tone is red: a failure takes the summary
             // over. Nothing has passed yet, with one check failed and one still running, hence
             // 0/4.
             s.fail(OpenaiHTTP, QStringLiteral("HTTP 401"));
             s.hold(KeysEnv);
         },
         {OpenaiHTTP},
         {KeysEnv},
         QStringLiteral("0/4 passed, 1 failed"),
         TextTone::Red},
        {"running",
         DiagSection::GatewayDatabase,
         [](FakeScript &s) { s.hold(Database); },
         {GatewayStart},
         {Database},
         QStringLiteral("1/4 · running…"),
         TextTone::Primary},
        {"all idle",
         DiagSection::Voice,
         [](FakeScript &) {},
         {UpdateHost},
         {},
         QStringLiteral("1 pending"),
         TextTone::Secondary},
        {"skipped",
         DiagSection::LiveAvatar,
         [](FakeScript &s) {
             // One check is scripted to skip, yet the summary counts two: of the two checks run
             // after it, one passes and the other ends skipped without being scripted to.
             s[KeysLiveAvatar] = {DiagStatus::Skip, QStringLiteral("unused"), QString(), 1ms};
         },
         {KeysLiveAvatar, LiveAvatarHTTP, LiveAvatarStart},
         {},
         QStringLiteral("1/5 passed · 2 skipped"),
         TextTone::Secondary},
        {"some passed",
         DiagSection::GatewayDatabase,
         [](FakeScript &) {},
         {GatewayStart, QueryBasic},
         {},
         QStringLiteral("2/4 passed"),
         TextTone::Secondary},
        {"all passed",
         DiagSection::Voice,
         [](FakeScript &) {},
         {VoiceWS},
         {},
         QStringLiteral("1/1 passed"),
         TextTone::Green},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto stage = stageScript();
        c.script(*stage);
        DiagRunner runner(stagedOptions(stage));
        MainWindow window(runner);
        // These finish before the held checks start, so their results are already final when the
        // summary is read.
        for (DiagCheckID id : c.run)
            await(runner.run(id));
        // The tasks are kept so that they can be awaited after the comparison. A QCoro task can be
        // moved but not copied, which is why the last loop takes them by reference and moves them
        // out.
        std::vector<QCoro::Task<void>> held;
        for (DiagCheckID id : c.held)
            held.push_back(runner.run(id));

        QLabel *summary = window.sectionBlock(c.section)->summaryLabel();
        EXPECT_EQ(summary->text(), c.text);
        EXPECT_EQ(textColour(summary), toneColor(c.tone));

        // All held checks must end inside this round, because the runner they belong to is
        // destroyed at the end of the loop's body.
        for (DiagCheckID id : c.held)
            stage->release(id);
        for (auto &task : held)
            await(std::move(task));
    }
}

// A section opens when the rows change and it holds a running or failed row. A tick of the clock
// is no such change, so a section the user has closed is left alone until a result moves. The
// steps build on each other and their order matters.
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
    EXPECT_TRUE(keys->isExpanded());

    // This check stays held until near the end, so the runner has something running and keeps
    // ticking.
    QCoro::Task<void> voiceRun = runner.run(VoiceWS);
    EXPECT_TRUE(voice->isExpanded());
    // The user closes the section with the failed row; ticks come and go.
    keys->toggle()->click();
    EXPECT_FALSE(keys->isExpanded());
    EXPECT_FALSE(window.expandedSections().contains(DiagSection::KeysAuth));
    int ticks = 0;
    // Three ticks while the section still holds its failed row are enough to show that time
    // passing does not reopen it. The window is the connection's context, so the connection ends
    // with it.
    QObject::connect(&runner, &DiagRunner::ticked, &window, [&] { ++ticks; });
    ASSERT_TRUE(spinUntil([&] { return ticks >= 3; }));
    EXPECT_FALSE(keys->isExpanded());

    // The next change of the rows opens it again: it still holds a failure.
    QCoro::Task<void> gatewayRun = runner.run(GatewayStart);
    // The check that started belongs to another section, so the rule is applied beyond the section
    // whose row has changed.
    EXPECT_TRUE(keys->isExpanded());
    EXPECT_TRUE(gateway->isExpanded());

    // A section closed during its last running check stays closed when it passes.
    gateway->toggle()->click();
    EXPECT_FALSE(gateway->isExpanded());
    stage->release(GatewayStart);
    await(std::move(gatewayRun));
    // The pass is a change too, but it leaves the section with neither a running nor a failed row,
    // so nothing opens it.
    EXPECT_FALSE(gateway->isExpanded());

    // The user can open any section; nothing closes one by itself, not even a new Run All.
    window.sectionBlock(DiagSection::Teardown)->toggle()->click();
    EXPECT_TRUE(window.expandedSections().contains(DiagSection::Teardown));
    stage->release(VoiceWS);
    await(std::move(voiceRun));
    // With the script cleared every check passes, so at the end no failure is left that could be
    // what keeps these sections open.
    stage->behaviours.clear();
    await(runner.runAll());
    for (DiagSection s : {DiagSection::KeysAuth, DiagSection::Voice, DiagSection::Teardown})
        EXPECT_TRUE(window.sectionBlock(s)->isExpanded()) << rawValue(s).toStdString();
}

// The title and the summary must act like the toggle itself, so the clicks go to the labels with
// real mouse events.
TEST_F(MainWindowTest, ClickingASectionHeadingOpensAndClosesIt)
{
    auto stage = stageScript();
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Showing the window starts the release check, and its result changes the rows. Waiting for
    // its end keeps that change from falling between the clicks below.
    ASSERT_TRUE(spinUntil([&] { return runner.result(DiagCheckID::UpdateHost).status != DiagStatus::Running; }));

    SectionBlock *webrtc = window.sectionBlock(DiagSection::Webrtc);
    CheckRow *row = window.checkRow(DiagCheckID::WebrtcStack);
    // The window is on screen here, so isVisible can be used: it is true only when every parent is
    // visible too, and so follows the section being opened and closed.
    EXPECT_FALSE(row->isVisible());
    QTest::mouseClick(webrtc->titleLabel(), Qt::LeftButton);
    EXPECT_TRUE(webrtc->isExpanded());
    EXPECT_TRUE(window.expandedSections().contains(DiagSection::Webrtc));
    EXPECT_TRUE(row->isVisible());
    QTest::mouseClick(webrtc->summaryLabel(), Qt::LeftButton);
    EXPECT_FALSE(webrtc->isExpanded());
    EXPECT_FALSE(window.expandedSections().contains(DiagSection::Webrtc));
    EXPECT_FALSE(row->isVisible());
    // The label clicks have left the section closed, so one click on the toggle must open it. A
    // toggle with a state of its own could be out of step by now.
    webrtc->toggle()->click();
    EXPECT_TRUE(webrtc->isExpanded());
}
