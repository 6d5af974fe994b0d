// Details and logs in the window's list: long, unbroken and multi-megabyte
// texts shown whole, wrapped inside the window and copied as stored.
#include "MainWindowFixture.h"

#include "app/CheckRow.h"
#include "app/MainWindow.h"
#include "app/TextBox.h"

#include "common/Async.h"
#include "runner/DiagRunner.h"
#include "support/FakeBodies.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

// Selects characters [from, to) of a text view's text and copies them the
// way a user's Ctrl+C does; gives what landed on the clipboard.
QString copySelection(TextView *view, int from, int to)
{
    view->setSelection(from, to);
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    view->setFocus();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    return QGuiApplication::clipboard()->text();
}

} // namespace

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
            if (view->height() < view->contentHeight() || view->width() > list->viewport()->width())
                return false;
        }
        return true;
    };
    spinUntil(settled, 5s);

    EXPECT_EQ(window.size(), QSize(860, 680));
    EXPECT_EQ(window.minimumWidth(), MainWindow::kMinimumWidth);
    EXPECT_LE(list->widget()->width(), list->viewport()->width());
    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);

    for (TextView *view : {row->detailView(), row->logView()}) {
        EXPECT_FALSE(view->isHidden());
        EXPECT_LE(view->width(), list->viewport()->width());
        // The one line wrapped into many lines at the view's width, all of
        // them shown: the view is as tall as its text.
        EXPECT_GT(view->contentHeight(), 3 * view->fontMetrics().height());
        EXPECT_GE(view->height(), view->contentHeight());
        EXPECT_TRUE(view->findChildren<QScrollBar *>().isEmpty());
        EXPECT_EQ(view->lineCount(), 1);
    }
    EXPECT_EQ(row->detailView()->text(), detail);
    EXPECT_EQ(row->logView()->text(), log);
    // The window's list scrolls instead.
    EXPECT_GT(list->verticalScrollBar()->maximum(), 0);

    // A narrower window wraps the text into more lines, all still shown.
    const int logHeight = row->logView()->height();
    window.resize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight);
    spinFor(100ms);
    spinUntil(settled, 5s);
    for (TextView *view : {row->detailView(), row->logView()}) {
        EXPECT_GE(view->height(), view->contentHeight());
        EXPECT_LE(view->width(), list->viewport()->width());
    }
    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
    EXPECT_GT(row->logView()->height(), logHeight);
}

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
    EXPECT_LE(view->height(), 3 * lineHeight + 6);
    EXPECT_TRUE(view->findChildren<QScrollBar *>().isEmpty());
}

TEST_F(MainWindowTest, LogIsShownWholeAndCopiesExactlyAsStored)
{
    using enum DiagCheckID;
    // Many lines, one line far longer than a screen, Windows line ends, a
    // lone carriage return, no-break spaces, tabs and characters outside the
    // basic plane: all of it comes back from the clipboard unchanged.
    QString log;
    for (int i = 0; i < 400; ++i)
        log += QStringLiteral("GET /voice/ready → 200 {\"ready\":true,\"line\":%1}\n").arg(i);
    const int longLineStart = int(log.size());
    log += QStringLiteral("{\"body\":\"") + QStringLiteral("0123456789").repeated(1000) + QStringLiteral("\"}\n");
    log += QStringLiteral("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nold\rnew\n");
    log += QString::fromUtf8("a\xC2\xA0"
                             "b\tc \xF0\x9F\x98\x80 \xE2\x80\xA8 end");

    auto stage = stageScript();
    stage->fail(WebrtcReadyDetail, QStringLiteral("HTTP 503 ") + QStringLiteral("z").repeated(6000), log);
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    await(runner.run(WebrtcReadyDetail));
    CheckRow *row = window.checkRow(WebrtcReadyDetail);
    row->logToggle()->click();
    TextView *view = row->logView();

    // Whole: no height limit and no scrolling of its own. The list's layout
    // settles over a few turns of the event loop.
    const int lineHeight = view->fontMetrics().lineSpacing();
    QScrollArea *list = window.sectionList();
    spinUntil([&] { return list->verticalScrollBar()->maximum() >= 400 * lineHeight - list->viewport()->height(); },
              5s);
    EXPECT_GE(view->height(), 400 * lineHeight);
    EXPECT_TRUE(view->findChildren<QScrollBar *>().isEmpty());
    EXPECT_GE(list->verticalScrollBar()->maximum(), 400 * lineHeight - list->viewport()->height());

    // The wheel over the log is left to the window's list (a real wheel
    // event goes on to the parents when it is not accepted).
    const QPoint inside = view->rect().center();
    QWheelEvent wheel(inside, view->mapToGlobal(inside), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &wheel);
    EXPECT_FALSE(wheel.isAccepted());

    // Copies give the stored text: all of it, and pieces across the long
    // line, the line ends and the special characters.
    const int n = int(log.size());
    view->setFocus();
    view->selectAll();
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), log);
    const int crlf = int(log.indexOf(QStringLiteral("\r\n")));
    const std::vector<std::pair<int, int>> pieces{{longLineStart + 4000, longLineStart + 9000},
                                                  {longLineStart + 10, crlf + 30},
                                                  {crlf, crlf + 2},
                                                  {crlf + 2, crlf + 40},
                                                  {crlf - 3, n},
                                                  {n - 12, n},
                                                  {0, 77}};
    for (const auto &[from, to] : pieces)
        EXPECT_EQ(copySelection(view, from, to), log.mid(from, to - from)) << from << ".." << to;

    // The red detail copies the same way.
    const QString detail = runner.result(WebrtcReadyDetail).detail;
    EXPECT_EQ(copySelection(row->detailView(), 0, int(detail.size())), detail);
    EXPECT_TRUE(row->detailView()->findChildren<QScrollBar *>().isEmpty());
}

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
    EXPECT_EQ(view->lineCount(), 20001);
    EXPECT_GE(view->height(), 20000 * view->fontMetrics().lineSpacing());
    EXPECT_TRUE(view->findChildren<QScrollBar *>().isEmpty());
    EXPECT_EQ(window.size(), QSize(860, 680));

    // The window keeps drawing and the list reaches the end of the log.
    QCoro::Task<void> other = runner.run(VoiceWS);
    await(std::move(other));
    QScrollArea *list = window.sectionList();
    QScrollBar *bar = list->verticalScrollBar();
    const auto logEnd = [&] { return view->mapTo(list->widget(), QPoint(0, view->height())).y(); };
    // The list takes the view's new height in over a few event-loop turns
    // (each layout up the rows posts its request to the next): on a busy
    // machine it was still 674 px high when the view already had its height.
    EXPECT_TRUE(spinUntil([&] { return bar->maximum() + list->viewport()->height() >= logEnd(); }, 30s))
        << "list " << list->widget()->height() << " px, log ends at " << logEnd();
    bar->setValue(bar->maximum());
    EXPECT_FALSE(window.grab().isNull());
    EXPECT_LE(logEnd(), bar->value() + list->viewport()->height());
}
