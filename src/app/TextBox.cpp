/*
 * Shows read-only, selectable text that wraps to the widget's width and sets the widget's height
 * to fit, and paints a rounded tinted box. The text is split into pieces at line ends and within
 * very long lines. A piece has an estimated height until it is drawn, scrolled into view or hit by
 * a position lookup; then it gets a real layout, and a differing height marks m_tops stale and
 * queues a new widget height. New text, font or width drops the layouts and estimates afresh.
 * updateTops has to run before m_tops is read.
 */
#include "TextBox.h"

#include "WindowText.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHash>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace velk {

namespace {

// Room around the text for the focus outline.
constexpr int kPad = 2;
// How much laid-out text the view keeps, in characters.
constexpr int kLaidOutCharacters = 512 * 1024;

// What the views measure of a font, measured once per font and screen
// resolution (the views live on the GUI thread only).
struct FontMeasures {
    int lineSpacing = 1;
    qreal charWidth = 1;
    // Widths of the first 256 UTF-16 code units, so that summing up a long text needs no call into
    // the font for each character.
    std::array<float, 256> advances{};
};

// The reference points into the hash, where a later insert may move the entries, so the caller
// copies the values at once, as fontChanged does.
const FontMeasures &measuresOf(const QWidget *view)
{
    static QHash<QString, FontMeasures> measured;
    const QFont font = view->font();
    const QString key = font.key() + QLatin1Char('@') + QString::number(view->logicalDpiX()) + QLatin1Char('x')
        + QString::number(view->logicalDpiY());
    const auto known = measured.constFind(key);
    if (known != measured.constEnd())
        return *known;
    FontMeasures m;
    const QFontMetricsF metrics(font, view);
    m.lineSpacing = std::max(1, view->fontMetrics().lineSpacing());
    m.charWidth = std::max<qreal>(1, metrics.horizontalAdvance(QLatin1Char('x')));
    if (!font.fixedPitch())
        m.charWidth = std::max<qreal>(1, metrics.averageCharWidth());
    for (int c = 0; c < 256; ++c)
        m.advances[c] = float(metrics.horizontalAdvance(QChar(c)));
    // A tab reaches the next stop, on average half of one away.
    m.advances[u'\t'] = float(QTextOption().tabStopDistance() / 2);
    return *measured.insert(key, m);
}

QScrollArea *enclosingScrollArea(QWidget *widget)
{
    for (QWidget *w = widget->parentWidget(); w; w = w->parentWidget()) {
        if (auto *area = qobject_cast<QScrollArea *>(w))
            return area;
    }
    return nullptr;
}

} // namespace

// The number given to m_layouts is its cost limit; layoutOf charges each layout by its characters.
// fontChanged at the end also splits the still empty text, so m_pieces holds one piece from the
// start.
TextView::TextView(QWidget *parent) : QWidget(parent), m_layouts(kLaidOutCharacters)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    // Any width will do: the text wraps to it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setMinimumWidth(40);
    fontChanged();
}

TextView::~TextView() = default;

void TextView::setText(const QString &text)
{
    // Setting the same text again keeps the selection and the layouts.
    if (text == m_text && !m_pieces.isEmpty())
        return;
    m_text = text;
    m_anchor = m_position = 0;
    m_selecting = false;
    splitIntoPieces();
    // Layouts are cached by piece index, and after a new split an index stands for other text.
    m_layouts.clear();
    m_layoutWidth = width();
    estimateHeights();
    applyHeight();
    update();
}

void TextView::setTextColor(const QColor &colour)
{
    QPalette p = palette();
    p.setColor(QPalette::Text, colour);
    setPalette(p);
}

// Cuts m_text into pieces ordered by start, leaving the line-end characters out of them. "a\r\nb"
// gives two pieces, starting at 0 and 3; a text ending in a line break gets an empty last piece,
// and an empty text gets one empty piece. The lookups rely on m_pieces having at least one entry.
void TextView::splitIntoPieces()
{
    m_pieces.clear();
    m_lineCount = 0;
    const QChar *data = m_text.constData();
    const qsizetype size = m_text.size();
    const float *advances = m_advances.data();
    const float otherAdvance = float(m_charWidth);
    auto advanceOf = [&](qsizetype from, qsizetype to) {
        float advance = 0;
        for (qsizetype i = from; i < to; ++i) {
            const char16_t c = data[i].unicode();
            // The high half of a surrogate pair is charged the full width and the low half
            // nothing, so the pair counts as one character.
            advance += c < 256 ? advances[c] : QChar::isLowSurrogate(c) ? 0.0f : otherAdvance;
        }
        return qreal(advance);
    };
    auto addLine = [&](qsizetype start, qsizetype end) {
        // Counted once for each line of the text, however many pieces the line is cut into.
        ++m_lineCount;
        while (end - start > kLongestPiece) {
            qsizetype cut = start + kLongestPiece;
            // Never between the halves of a character outside the basic plane.
            if (data[cut - 1].isHighSurrogate())
                ++cut;
            m_pieces.append(Piece{start, cut - start, advanceOf(start, cut)});
            start = cut;
        }
        m_pieces.append(Piece{start, end - start, advanceOf(start, end)});
    };
    qsizetype start = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = data[i].unicode();
        if (c != u'\n' && c != u'\r')
            continue;
        addLine(start, i);
        if (c == u'\r' && i + 1 < size && data[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    addLine(start, size);
}

// Divides the summed width of the characters by the usable row width. With m_layoutWidth 408 and
// m_charWidth 8 a row holds 408 - 4 - 4 = 400, so an advance of 1000 makes ceil(2.5) = 3 rows, or
// 48 pixels at a line spacing of 16. An empty piece still takes one row.
int TextView::estimatedHeight(const Piece &piece) const
{
    // A row wrapped anywhere ends on average half a character short of the
    // edge; one wrapped at a word boundary more, which the layout corrects.
    const qreal width = std::max<qreal>(m_charWidth, m_layoutWidth - 2 * kPad - m_charWidth / 2);
    const qsizetype rows = std::max<qsizetype>(1, qsizetype(std::ceil(piece.advance / width)));
    return int(std::min<qsizetype>(rows * m_lineSpacing, QWIDGETSIZE_MAX));
}

void TextView::estimateHeights()
{
    for (Piece &piece : m_pieces) {
        piece.height = estimatedHeight(piece);
        piece.exact = false;
    }
    m_topsStale = true;
}

// Fills m_tops with the running sum of the heights, plus one last entry for the total: heights 16,
// 48, 16 give 0, 16, 64, 80. These exclude kPad. The size test also catches a list that no longer
// fits m_pieces.
void TextView::updateTops()
{
    if (!m_topsStale && m_tops.size() == m_pieces.size() + 1)
        return;
    m_tops.resize(m_pieces.size() + 1);
    qint64 y = 0;
    for (qsizetype i = 0; i < m_pieces.size(); ++i) {
        m_tops[i] = y;
        y += m_pieces[i].height;
    }
    m_tops.back() = y;
    m_topsStale = false;
}

// Being const, this can't refresh m_tops, so it adds up the heights itself while they are stale.
// The result leaves room for one row at least and stops at the largest height Qt allows a widget.
int TextView::contentHeight() const
{
    qint64 height = 0;
    if (!m_topsStale && m_tops.size() == m_pieces.size() + 1) {
        height = m_tops.back();
    } else {
        for (const Piece &piece : m_pieces)
            height += piece.height;
    }
    return int(std::min<qint64>(std::max<qint64>(height, m_lineSpacing) + 2 * kPad, QWIDGETSIZE_MAX));
}

int TextView::pieceAt(int y) const
{
    // The last piece whose top is at or above y (m_tops is up to date).
    const auto after = std::upper_bound(m_tops.begin(), m_tops.end() - 1, qint64(y));
    // The search leaves out the total at the end. With tops 0, 16, 64 and y = 20 it stops at 64,
    // and one step back is piece 1. A y above the text gives the first piece, one below it the
    // last.
    return int(std::clamp<qsizetype>(after - m_tops.begin() - 1, 0, m_pieces.size() - 1));
}

// Finds the last piece starting at or before the offset. In "ab\ncd" offset 2, the line break,
// belongs to piece 0 and offset 3 to piece 1. An offset on a line break can lie past the piece's
// length, so callers limit it.
int TextView::pieceOf(qsizetype offset) const
{
    const auto after = std::upper_bound(m_pieces.begin(), m_pieces.end(), offset,
                                        [](qsizetype o, const Piece &piece) { return o < piece.start; });
    return int(std::clamp<qsizetype>(after - m_pieces.begin() - 1, 0, m_pieces.size() - 1));
}

// Returns the exact layout of a piece, making it if it isn't cached. The cache owns it and may
// delete it at a later insert, so use the pointer before asking for another piece. The piece's
// height may change here while m_tops keeps its old values, so read a top first.
QTextLayout *TextView::layoutOf(int index)
{
    // The width may have changed before resizeEvent had a chance to drop the old layouts.
    if (m_layoutWidth != width()) {
        m_layouts.clear();
        m_layoutWidth = width();
        estimateHeights();
    }
    if (QTextLayout *layout = m_layouts.object(index))
        return layout;
    Piece &piece = m_pieces[index];
    const QString text = m_text.mid(piece.start, piece.length);
    auto layout = std::make_unique<QTextLayout>(text, font(), this);
    QTextOption option;
    // Breaking at word boundaries looks ahead to the end of the word for
    // every row, which takes ages in a long run without a space.
    option.setWrapMode(longestWord(text) > kLongestWrappedWord ? QTextOption::WrapAnywhere
                                                               : QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    const qreal width = std::max(1, m_layoutWidth - 2 * kPad);
    int rows = 0;
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(width);
        // Rows are placed at whole multiples of m_lineSpacing rather than at the line's own
        // height; offsetAt and rowRect count rows by the same step.
        line.setPosition(QPointF(0, qreal(rows) * m_lineSpacing));
        ++rows;
    }
    layout->endLayout();
    const int height = int(std::min<qint64>(qint64(std::max(rows, 1)) * m_lineSpacing, QWIDGETSIZE_MAX));
    piece.exact = true;
    if (height != piece.height) {
        piece.height = height;
        m_topsStale = true;
        scheduleHeightUpdate();
    }
    QTextLayout *kept = layout.get();
    // The minimum charge of 64 keeps empty and short lines from being nearly free: the limit of
    // 524288 then allows at most 8192 layouts.
    m_layouts.insert(index, layout.release(), int(std::max<qsizetype>(piece.length, 64)));
    return kept;
}

// layoutOf can run in the middle of painting, where the widget should not be resized, so the
// change waits for the event loop. The flag folds many corrected pieces into one update.
void TextView::scheduleHeightUpdate()
{
    if (m_heightUpdateQueued)
        return;
    m_heightUpdateQueued = true;
    QMetaObject::invokeMethod(this, &TextView::applyHeight, Qt::QueuedConnection);
}

void TextView::applyHeight()
{
    m_heightUpdateQueued = false;
    updateTops();
    const int height = contentHeight();
    // The limits are compared too, because setFixedHeight sets the minimum and maximum, and the
    // height alone can match by chance.
    if (height != this->height() || minimumHeight() != height || maximumHeight() != height)
        setFixedHeight(height);
    update();
}

void TextView::fontChanged()
{
    const FontMeasures &measures = measuresOf(this);
    m_lineSpacing = measures.lineSpacing;
    m_charWidth = measures.charWidth;
    m_advances = measures.advances;
    m_layouts.clear();
    m_layoutWidth = width();
    // Each piece stores its width in the font's measures, so the split has to be done again
    // although the text is the same.
    splitIntoPieces();
    estimateHeights();
    applyHeight();
}

// The anchor is the end that stays put and the position the end that moves, so the anchor may be
// the larger of the two. Both are limited to the text.
void TextView::setSelection(qsizetype anchor, qsizetype position)
{
    anchor = std::clamp<qsizetype>(anchor, 0, m_text.size());
    position = std::clamp<qsizetype>(position, 0, m_text.size());
    if (anchor == m_anchor && position == m_position)
        return;
    m_anchor = anchor;
    m_position = position;
    update();
}

void TextView::selectAll()
{
    setSelection(0, m_text.size());
}

QString TextView::selectedText() const
{
    // The stored text itself: line ends, no-break spaces and all.
    return m_text.mid(selectionStart(), selectionEnd() - selectionStart());
}

void TextView::copy() const
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

void TextView::copyToSelectionClipboard() const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

// Turns a point in the widget into an offset in m_text; points above the text give 0 and points
// below it the end. With tops 0, 16, 64 and a line spacing of 16, a point at y = 40 becomes 38,
// falls in piece 1 and, as (38 - 16) / 16 = 1, in its second row.
qsizetype TextView::offsetAt(QPoint point)
{
    updateTops();
    const qint64 y = qint64(point.y()) - kPad;
    if (y < 0)
        return 0;
    if (y >= m_tops.back())
        return m_text.size();
    const int index = pieceAt(int(y));
    const qint64 top = m_tops[index];
    const Piece &piece = m_pieces[index];
    QTextLayout *layout = layoutOf(index);
    if (layout->lineCount() == 0)
        return piece.start;
    const int row = int(std::min<qint64>((y - top) / m_lineSpacing, layout->lineCount() - 1));
    const QTextLine line = layout->lineAt(row);
    return piece.start + line.xToCursor(point.x() - kPad);
}

// Gives a strip one pixel wide and one row high at the offset, in the widget's coordinates.
QRect TextView::rowRect(qsizetype offset)
{
    offset = std::clamp<qsizetype>(offset, 0, m_text.size());
    updateTops();
    const int index = pieceOf(offset);
    const qint64 top = m_tops[index];
    const Piece &piece = m_pieces[index];
    // An offset on a line break is moved back to the end of its piece.
    const int local = int(std::min(offset - piece.start, piece.length));
    QTextLayout *layout = layoutOf(index);
    const QTextLine line = layout->lineForTextPosition(local);
    if (!line.isValid())
        return QRect(kPad, int(top) + kPad, 1, m_lineSpacing);
    const qreal x = line.cursorToX(local);
    return QRect(kPad + int(x), int(top + line.lineNumber() * qint64(m_lineSpacing)) + kPad, 1, m_lineSpacing);
}

// Looks for word boundaries within one piece, so a word cut between two pieces is selected up to
// the cut. In "foo bar" offset 5 finds 4 and 7, which selects "bar".
void TextView::selectWordAt(qsizetype offset)
{
    const Piece &piece = m_pieces[pieceOf(offset)];
    const QString text = m_text.mid(piece.start, piece.length);
    const int local = int(std::min(offset - piece.start, piece.length));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(local);
    qsizetype from = local;
    if (!(finder.isAtBoundary() && (finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem)))
        from = std::max<qsizetype>(0, finder.toPreviousBoundary());
    // toPreviousBoundary may have moved the finder, so it goes back before the search for the end.
    finder.setPosition(local);
    qsizetype to = finder.toNextBoundary();
    if (to < 0)
        to = text.size();
    setSelection(piece.start + from, piece.start + to);
}

QSize TextView::sizeHint() const
{
    return QSize(minimumWidth(), contentHeight());
}

QSize TextView::minimumSizeHint() const
{
    return QSize(minimumWidth(), contentHeight());
}

bool TextView::event(QEvent *event)
{
    // Copy and select-all belong to the focused view, not to a shortcut of
    // the window with the same keys.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll)) {
            // Accepting the override makes Qt send the key as an ordinary key press, which
            // keyPressEvent then handles.
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void TextView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect area = event->rect();
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    if (hasFocus()) {
        QColor outline = palette().color(QPalette::Active, QPalette::Highlight);
        outline.setAlphaF(0.6f);
        painter.setPen(QPen(outline, 1));
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }

    QTextLayout::FormatRange selection;
    selection.format.setBackground(palette().brush(group, QPalette::Highlight));
    selection.format.setForeground(palette().brush(group, QPalette::HighlightedText));
    const qsizetype selFrom = selectionStart();
    const qsizetype selTo = selectionEnd();

    painter.setPen(palette().color(QPalette::Text));
    painter.setFont(font());
    updateTops();
    // Only the lines in the part of the view that is drawn are laid out.
    int index = pieceAt(area.top() - kPad);
    qint64 y = m_tops[index] + kPad;
    for (; index < m_pieces.size() && y <= area.bottom(); ++index) {
        QTextLayout *layout = layoutOf(index);
        const Piece &piece = m_pieces[index];
        QList<QTextLayout::FormatRange> selections;
        // The selection is clipped to the piece and made relative to it: 5 to 20 over a piece at
        // 10 of length 6 becomes 0 to 6. Where they don't meet, to is not above from and nothing
        // is added.
        const qsizetype from = std::max(selFrom, piece.start) - piece.start;
        const qsizetype to = std::min(selTo, piece.start + piece.length) - piece.start;
        if (to > from) {
            selection.start = int(from);
            selection.length = int(to - from);
            selections.append(selection);
        }
        layout->draw(&painter, QPointF(kPad, qreal(y)), selections, QRectF(area));
        // layoutOf has already corrected this height, so the next piece follows directly even
        // while m_tops is out of date.
        y += piece.height;
    }
}

void TextView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // applyHeight resizes the widget as well; with the width unchanged the layouts stay valid and
    // are kept.
    if (event->size().width() == m_layoutWidth)
        return;
    // A new width: the estimates follow at once, exact layouts as the lines
    // are drawn again.
    m_layouts.clear();
    m_layoutWidth = width();
    estimateHeights();
    applyHeight();
}

// The view may have been put into another scroll area since it was last shown, so the connection
// to the scroll bar is moved along.
void TextView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    QScrollArea *list = enclosingScrollArea(this);
    if (list == m_list)
        return;
    if (m_list)
        disconnect(m_list->verticalScrollBar(), nullptr, this, nullptr);
    m_list = list;
    if (list)
        connect(list->verticalScrollBar(), &QScrollBar::valueChanged, this, &TextView::settleShownRows);
}

// Lays out the pieces about to be seen and corrects the scroll position for it. If the top piece
// begins above the visible part and was estimated at 160 but needs 192, the list scrolls 32
// further and the text on screen stays in place.
void TextView::settleShownRows()
{
    // Runs after the list has moved its content, before anything is drawn.
    if (m_settling || !isVisible() || !m_list)
        return;
    const QRect shown = visibleRegion().boundingRect();
    if (shown.isEmpty())
        return;
    // Moving the scroll bar below emits valueChanged, which calls this method again; the flag
    // stops that inner call.
    m_settling = true;
    updateTops();
    int index = pieceAt(shown.top() - kPad);
    const qint64 firstTop = m_tops[index] + kPad;
    qint64 y = firstTop;
    int shift = 0;
    for (; index < m_pieces.size() && y <= shown.bottom(); ++index) {
        const int before = m_pieces[index].height;
        layoutOf(index);
        // Just the first piece can start above the visible part; growth of later ones pushes down
        // what follows them.
        if (y == firstTop && firstTop < shown.top())
            shift = m_pieces[index].height - before;
        y += m_pieces[index].height;
    }
    // The height is applied now instead of being queued, since the scroll bar needs its new range
    // before it is moved.
    if (m_topsStale)
        applyHeight();
    if (shift != 0) {
        // Let the list take the new height, then move it by as much as the
        // text above the screen grew or shrank.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QScrollBar *bar = m_list->verticalScrollBar();
        bar->setValue(bar->value() + shift);
    }
    m_settling = false;
}

void TextView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        fontChanged();
    else if (event->type() == QEvent::PaletteChange)
        update();
}

void TextView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    update();
}

void TextView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
}

void TextView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy))
        copy();
    else if (event->matches(QKeySequence::SelectAll))
        selectAll();
    else if (event->matches(QKeySequence::SelectEndOfDocument))
        setSelection(m_anchor, m_text.size());
    else if (event->matches(QKeySequence::SelectStartOfDocument))
        setSelection(m_anchor, 0);
    else {
        // Read-only: everything else is for the window.
        event->ignore();
        return;
    }
    event->accept();
}

void TextView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const qsizetype offset = offsetAt(event->position().toPoint());
    // With Shift the old anchor stays and the selection stretches to the click; a plain click
    // leaves an empty selection there as the new anchor.
    if (event->modifiers() & Qt::ShiftModifier)
        setSelection(m_anchor, offset);
    else
        setSelection(offset, offset);
    m_selecting = true;
    event->accept();
}

void TextView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selecting || !(event->buttons() & Qt::LeftButton)) {
        event->ignore();
        return;
    }
    const QPoint point = event->position().toPoint();
    setSelection(m_anchor, offsetAt(point));
    // Dragging past the edge of the list moves the list along.
    if (QScrollArea *area = enclosingScrollArea(this); area && area->widget() && area->widget()->isAncestorOf(this)) {
        const QPoint inList = mapTo(area->widget(), point);
        // ensureVisible expects coordinates of the scrolled widget, hence the mapping. The margin
        // of one row brings the next row into view while dragging.
        area->ensureVisible(inList.x(), inList.y(), 0, m_lineSpacing);
    }
    event->accept();
}

void TextView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_selecting) {
        event->ignore();
        return;
    }
    m_selecting = false;
    copyToSelectionClipboard();
    event->accept();
}

// The first click's release has cleared m_selecting and it isn't set again here, so moving the
// mouse before letting go leaves the word selected.
void TextView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    selectWordAt(offsetAt(event->position().toPoint()));
    copyToSelectionClipboard();
    event->accept();
}

// popup returns at once, so the menu lives on the heap and deletes itself when closed. Whether
// Copy is enabled is settled as the menu opens.
void TextView::contextMenuEvent(QContextMenuEvent *event)
{
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copyAction = menu->addAction(QStringLiteral("Copy"), this, &TextView::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(hasSelection());
    QAction *all = menu->addAction(QStringLiteral("Select All"), this, &TextView::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    menu->popup(event->globalPos());
    event->accept();
}

void TextView::wheelEvent(QWheelEvent *event)
{
    // Nothing to scroll here: the list around the view scrolls.
    event->ignore();
}

TintedBox::TintedBox(QColor tint, qreal radius, QWidget *parent) : QFrame(parent), m_tint(tint), m_radius(radius)
{
    setFrameShape(QFrame::NoFrame);
}

// Fills the rounded shape without calling QFrame's painting; the corners outside the curve are
// left unpainted.
void TintedBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.fillPath(path, m_tint);
}

} // namespace velk
