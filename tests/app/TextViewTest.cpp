#include "app/TextBox.h"

#include "support/TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <vector>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

// A text view inside a scrolling list, as the window holds its logs.
class TextViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        view = new TextView(content);
        view->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 9));
        column->addWidget(view);
        column->addStretch(1);
        list.setWidgetResizable(true);
        list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list.setWidget(content);
        list.resize(600, 400);
        list.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    }

    void show(const QString &text)
    {
        view->setText(text);
        settle();
    }

    // Lets the list lay itself out and draw.
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            list.viewport()->repaint();
        }
    }

    void mouse(QEvent::Type type, QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, view->mapToGlobal(at), Qt::LeftButton, buttons, modifiers);
        QApplication::sendEvent(view, &event);
    }

    // The middle of the left edge of character `offset`.
    QPoint pointOf(qsizetype offset)
    {
        const QRect row = view->rowRect(offset);
        return QPoint(row.left(), row.center().y());
    }

    // Drags the mouse from one character offset to another.
    void drag(qsizetype from, qsizetype to)
    {
        mouse(QEvent::MouseButtonPress, pointOf(from));
        mouse(QEvent::MouseMove, pointOf((from + to) / 2));
        mouse(QEvent::MouseMove, pointOf(to));
        mouse(QEvent::MouseButtonRelease, pointOf(to));
    }

    QString copyByKeys()
    {
        QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
        view->setFocus();
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        return QGuiApplication::clipboard()->text();
    }

    // Scrolls the list so that the view's row at `y` is at its top.
    void scrollTo(int y)
    {
        list.verticalScrollBar()->setValue(view->mapTo(list.widget(), QPoint(0, y)).y());
        settle();
    }

    QScrollArea list;
    TextView *view = nullptr;
};

// Windows line ends, a lone carriage return, a line separator, no-break
// spaces, tabs and characters outside the basic plane.
QString awkwardText()
{
    return QString::fromUtf8("GET /voice/ready \xE2\x86\x92 200\r\nContent-Type: text/plain\r\n\r\nold\rnew\n"
                             "a\xC2\xA0"
                             "b\tc \xF0\x9F\x98\x80 x\xE2\x80\xA8y end\n"
                             "{\"body\":\"")
        + QStringLiteral("0123456789").repeated(300) + QStringLiteral("\"}\nlast line");
}

QString linesLog(qsizetype size)
{
    QString log;
    log.reserve(size + 200);
    for (int i = 0; log.size() < size; ++i)
        log += QStringLiteral("2026-12-14T07:00:00Z GET /voice/rooms/r0 → 200 in 12 ms {\"line\":%1}\n")
                   .arg(i, 6, 10, QLatin1Char('0'));
    return log;
}

// The line number in a log of linesLog() at an offset.
int lineNumberAt(const QString &log, qsizetype offset)
{
    const qsizetype key = log.indexOf(QStringLiteral("\"line\":"), log.lastIndexOf(QLatin1Char('\n'), offset - 1) + 1);
    return key < 0 ? -1 : log.mid(key + 7, 6).toInt();
}

} // namespace

TEST_F(TextViewTest, CopiesExactlyTheStoredTextOfAnySelection)
{
    const QString text = awkwardText();
    show(text);
    const qsizetype n = text.size();
    const qsizetype crlf = text.indexOf(QStringLiteral("\r\n"));
    const qsizetype cr = text.indexOf(QStringLiteral("old\r")) + 3;
    const qsizetype nbsp = text.indexOf(QChar(0xA0));
    const qsizetype emoji = text.indexOf(QChar(0xD83D));
    const qsizetype separator = text.indexOf(QChar(0x2028));
    const qsizetype body = text.indexOf(QStringLiteral("0123"));

    // Everything, by Ctrl+A and Ctrl+C.
    view->setFocus();
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(view->selectionStart(), 0);
    EXPECT_EQ(view->selectionEnd(), n);
    EXPECT_EQ(copyByKeys(), text);

    // Pieces across each awkward character, set through the selection API
    // (also inside a "\r\n" pair) and dragged with the mouse.
    const std::vector<std::pair<qsizetype, qsizetype>> pieces{
        {0, crlf + 2},
        {crlf, crlf + 2},
        {crlf + 1, crlf + 30},
        {cr - 2, cr + 3},
        {nbsp - 1, emoji + 2},
        {emoji, separator + 2},
        {separator - 1, body + 5},
        {body + 100, body + 2500},
        {body - 3, n},
        {n - 4, n},
        {cr, 0},
    };
    for (const auto &[anchor, position] : pieces) {
        view->setSelection(anchor, position);
        const qsizetype from = std::min(anchor, position);
        const qsizetype to = std::max(anchor, position);
        EXPECT_EQ(view->selectedText(), text.mid(from, to - from)) << anchor << ".." << position;
        EXPECT_EQ(copyByKeys(), text.mid(from, to - from)) << anchor << ".." << position;
    }
    for (const auto &[from, to] : pieces) {
        if (from == crlf + 1)
            continue; // the mouse cannot land between "\r" and "\n"
        drag(from, to);
        EXPECT_EQ(view->selectionStart(), std::min(from, to)) << from << ".." << to;
        EXPECT_EQ(view->selectionEnd(), std::max(from, to)) << from << ".." << to;
        EXPECT_EQ(copyByKeys(), text.mid(std::min(from, to), std::abs(to - from))) << from << ".." << to;
    }

    // Shift-click extends the selection from where it began.
    mouse(QEvent::MouseButtonPress, pointOf(nbsp));
    mouse(QEvent::MouseButtonRelease, pointOf(nbsp));
    mouse(QEvent::MouseButtonPress, pointOf(body + 7), Qt::ShiftModifier);
    mouse(QEvent::MouseButtonRelease, pointOf(body + 7), Qt::ShiftModifier);
    EXPECT_EQ(copyByKeys(), text.mid(nbsp, body + 7 - nbsp));

    // A double click selects the word under the mouse.
    const qsizetype plain = text.indexOf(QStringLiteral("plain"));
    mouse(QEvent::MouseButtonPress, pointOf(plain + 2));
    mouse(QEvent::MouseButtonRelease, pointOf(plain + 2));
    mouse(QEvent::MouseButtonDblClick, pointOf(plain + 2));
    mouse(QEvent::MouseButtonRelease, pointOf(plain + 2));
    EXPECT_EQ(view->selectedText(), QStringLiteral("plain"));

    // The context menu's "Copy" gives the same text.
    view->setSelection(crlf - 3, emoji + 2);
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, pointOf(crlf), view->mapToGlobal(pointOf(crlf)));
    QApplication::sendEvent(view, &menuEvent);
    auto *menu = view->findChild<QMenu *>();
    ASSERT_NE(menu, nullptr);
    QAction *copy = nullptr;
    for (QAction *action : menu->actions())
        copy = action->text() == QStringLiteral("Copy") ? action : copy;
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(copy->isEnabled());
    copy->trigger();
    menu->close();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text.mid(crlf - 3, emoji + 2 - crlf + 3));
}

TEST_F(TextViewTest, IsReadOnlyAndShowsMarkupAsPlainText)
{
    show(QStringLiteral("<b>x</b>"));
    view->setFocus();
    QTest::keyClicks(view, QStringLiteral("abc"));
    QTest::keyClick(view, Qt::Key_Backspace);
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(view->text(), QStringLiteral("<b>x</b>"));

    // The tags are drawn as characters: the ink reaches as far as the whole
    // text "<b>x</b>" does, not just the width of one bold "x".
    view->clearSelection();
    view->clearFocus();
    const QImage image = view->grab().toImage();
    const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
    int rightmost = -1;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (image.pixel(x, y) != background)
                rightmost = x;
        }
    }
    const QFontMetrics metrics(view->font());
    EXPECT_GE(rightmost, metrics.horizontalAdvance(QStringLiteral("<b>x</")));
    EXPECT_LE(rightmost, metrics.horizontalAdvance(QStringLiteral("<b>x</b>")) + 6);
}

TEST_F(TextViewTest, HeightFollowsTheTextAndTheWidth)
{
    const int line = view->fontMetrics().lineSpacing();
    show(QStringLiteral("one line"));
    const int oneLine = view->height();
    EXPECT_GE(oneLine, line);
    EXPECT_LE(oneLine, line + 6);

    QString fifty;
    for (int i = 0; i < 50; ++i)
        fifty += QStringLiteral("line %1\n").arg(i);
    show(fifty);
    EXPECT_GE(view->height(), 51 * line);
    EXPECT_LE(view->height(), 51 * line + 6);

    // A long line wraps into more rows as the list gets narrower and into
    // fewer as it gets wider again.
    const QString words = QStringLiteral("lorem ipsum dolor sit amet ").repeated(60);
    show(words);
    const int wide = view->height();
    EXPECT_GT(wide, 5 * line);
    list.resize(300, 400);
    settle();
    const int narrow = view->height();
    EXPECT_GT(narrow, wide * 3 / 2);
    EXPECT_LE(view->width(), list.viewport()->width());
    list.resize(600, 400);
    settle();
    EXPECT_EQ(view->height(), wide);

    // Drawn rows are exact: the view ends right under the last row.
    list.resize(300, 4000);
    settle();
    EXPECT_EQ(view->height(), view->contentHeight());
    const QRect last = view->rowRect(words.size());
    EXPECT_LE(last.bottom(), view->height());
    EXPECT_GE(last.bottom(), view->height() - line - 6);
}

TEST_F(TextViewTest, HasNoScrollBarsAndLeavesTheWheelToTheList)
{
    show(linesLog(200 * 1024));
    EXPECT_TRUE(view->findChildren<QScrollBar *>().isEmpty());
    EXPECT_GT(list.verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(list.verticalScrollBar()->value(), 0);

    const QPoint inside(20, 20);
    QWheelEvent wheel(QPointF(inside), QPointF(view->mapToGlobal(inside)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &wheel);
    // Ignored, so a real (spontaneous) wheel event travels on to the
    // parents, up to the list, which scrolls with it.
    EXPECT_FALSE(wheel.isAccepted());
    EXPECT_FALSE(view->testAttribute(Qt::WA_NoMousePropagation));
    EXPECT_EQ(list.verticalScrollBar()->value(), 0);
    const QPoint inList = view->mapTo(list.viewport(), inside);
    QWheelEvent onList(QPointF(inList), QPointF(list.viewport()->mapToGlobal(inList)), QPoint(), QPoint(0, -120),
                       Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(list.viewport(), &onList);
    EXPECT_GT(list.verticalScrollBar()->value(), 0);

    // Moving the selection to the end by keyboard does not scroll anything.
    const int value = list.verticalScrollBar()->value();
    view->setFocus();
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(view->selectionEnd(), view->text().size());
    EXPECT_EQ(list.verticalScrollBar()->value(), value);
}

TEST_F(TextViewTest, MultiMegabyteLogsAreWholeAndLaidOutOnlyWhereShown)
{
    const QString log = linesLog(5 * 1024 * 1024);
    show(log);
    const int lines = int(log.count(QLatin1Char('\n')));
    EXPECT_EQ(view->lineCount(), lines + 1);
    EXPECT_GE(view->height(), lines * view->fontMetrics().lineSpacing());
    EXPECT_LT(view->laidOutPieceCount(), 200);

    // Top, middle and bottom are each reachable by scrolling the list, and
    // show the log's own lines there.
    for (const int percent : {0, 50, 100}) {
        const int y = int(qint64(view->height() - list.viewport()->height()) * percent / 100);
        scrollTo(y);
        const QRect shown = view->visibleRegion().boundingRect();
        ASSERT_FALSE(shown.isEmpty()) << percent;
        const qsizetype offset = view->offsetAt(shown.topLeft() + QPoint(0, 20));
        const int expected = int(qint64(lines) * percent / 100);
        EXPECT_NEAR(lineNumberAt(log, offset), expected, 40) << percent;
        EXPECT_LT(view->laidOutPieceCount(), 200) << percent;
    }
    // The end of the log is on screen at the bottom.
    EXPECT_EQ(view->offsetAt(QPoint(0, view->height() - 1)), log.size());
    const QPoint end = view->mapTo(list.widget(), QPoint(0, view->rowRect(log.size()).bottom()));
    EXPECT_LE(end.y(), list.verticalScrollBar()->value() + list.viewport()->height());
    view->setSelection(log.size() - 200, log.size());
    EXPECT_EQ(copyByKeys(), log.right(200));

    // One line of megabytes without a space wraps at the edge, in pieces.
    const QString blob = QStringLiteral("{\"body\":\"") + QStringLiteral("0123456789abcdef").repeated(320 * 1024)
        + QStringLiteral("\"}");
    show(blob);
    EXPECT_EQ(view->lineCount(), 1);
    const int perRow = view->width() / view->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    EXPECT_GE(view->height(), int(blob.size() / perRow) * view->fontMetrics().lineSpacing());
    for (const int percent : {0, 50, 100}) {
        scrollTo(int(qint64(view->height() - list.viewport()->height()) * percent / 100));
        EXPECT_LT(view->laidOutPieceCount(), 8) << percent;
    }
    view->selectAll();
    EXPECT_EQ(copyByKeys(), blob);
    view->setSelection(TextView::kLongestPiece - 5, TextView::kLongestPiece + 5);
    EXPECT_EQ(copyByKeys(), blob.mid(TextView::kLongestPiece - 5, 10));
}

TEST_F(TextViewTest, ScrollingUpKeepsTheShownTextInPlaceWhileHeightsAreCorrected)
{
    // Paragraphs of long words that wrap at word boundaries, leaving rows
    // short: the layout corrects their estimated heights as they come on
    // screen.
    QString text;
    for (int i = 0; i < 400; ++i)
        text += QStringLiteral("%1 ").arg(i)
            + QStringLiteral("supercalifragilistic expialidociously ").repeated(3 + i % 7) + QLatin1Char('\n');
    show(text);
    QScrollBar *bar = list.verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    settle();
    const int heightBefore = view->height();

    // Each step up moves the text under a fixed point of the list down by
    // exactly the step, also when a paragraph above it changes height.
    const int step = view->fontMetrics().lineSpacing();
    const QPoint probe(30, list.viewport()->height() / 2);
    int steps = 0;
    for (; steps < 150 && bar->value() > step; ++steps) {
        const qsizetype offset = view->offsetAt(view->mapFrom(list.viewport(), probe));
        const int before = view->mapTo(list.viewport(), view->rowRect(offset).topLeft()).y();
        bar->setValue(bar->value() - step);
        settle();
        const int after = view->mapTo(list.viewport(), view->rowRect(offset).topLeft()).y();
        ASSERT_EQ(after, before + step) << "step " << steps;
    }
    EXPECT_EQ(steps, 150);
    EXPECT_GT(view->height(), heightBefore);
    view->selectAll();
    EXPECT_EQ(copyByKeys(), text);
}
