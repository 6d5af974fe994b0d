#include "TextBox.h"

#include "WindowText.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QTextCursor>
#include <QWheelEvent>
#include <QResizeEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>

#include <algorithm>
#include <cmath>

namespace velk {

TextView::TextView(QWidget *parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The view is always as tall as its text: nothing to scroll.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Nor by the keyboard or a drag: the view is as tall as its text, and
    // lines wrap at its edge (the document may still remember a line laid out
    // at an earlier, wider size as its width).
    for (QScrollBar *bar : {horizontalScrollBar(), verticalScrollBar()}) {
        connect(bar, &QScrollBar::rangeChanged, this, [bar](int, int maximum) {
            if (maximum != 0)
                bar->setRange(0, 0);
        });
    }
    setUndoRedoEnabled(false);
    document()->setDocumentMargin(0);
    // Transparent: the surrounding box paints the background.
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QPalette p = palette();
    p.setColor(QPalette::Base, Qt::transparent);
    setPalette(p);
    // Any width will do: the text wraps to it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setMinimumWidth(40);
    setFixedHeight(fontMetrics().height());
}

void TextView::setText(const QString &text)
{
    if (text == m_text && !document()->isEmpty())
        return;
    m_text = text;
    m_crlfOffsets.clear();
    m_crlfPositions.clear();
    for (qsizetype i = text.indexOf(QStringLiteral("\r\n")); i >= 0; i = text.indexOf(QStringLiteral("\r\n"), i + 2)) {
        m_crlfPositions.append(int(i - m_crlfOffsets.size()));
        m_crlfOffsets.append(i);
    }
    // Breaking lines at word boundaries looks ahead to the end of the word
    // for every line, which takes ages in a megabyte without a space.
    const QTextOption::WrapMode wrap = longestWord(text) > kLongestWrappedWord
        ? QTextOption::WrapAnywhere
        : QTextOption::WrapAtWordBoundaryOrAnywhere;
    if (wrap != wordWrapMode()) {
        // Empty first: a new wrap mode lays the old text out again.
        clear();
        setWordWrapMode(wrap);
    }
    setPlainText(text);
    m_fittedWidth = -1;
    if (isVisible())
        fitHeight();
}

void TextView::setTextColor(const QColor &colour)
{
    QPalette p = palette();
    p.setColor(QPalette::Text, colour);
    setPalette(p);
}

int TextView::documentPosition(qsizetype offset) const
{
    // Each "\r\n" before the offset is one position in the document.
    const auto before = std::lower_bound(m_crlfOffsets.begin(), m_crlfOffsets.end(), offset) - m_crlfOffsets.begin();
    return int(qBound(qsizetype(0), offset, m_text.size()) - before);
}

qsizetype TextView::textOffset(int position) const
{
    const auto before =
        std::lower_bound(m_crlfPositions.begin(), m_crlfPositions.end(), position) - m_crlfPositions.begin();
    return qBound(qsizetype(0), qsizetype(position) + before, m_text.size());
}

QMimeData *TextView::createMimeDataFromSelection() const
{
    // The stored text, not the document's rendering of it (which turns
    // no-break spaces into spaces and "\r\n" into "\n").
    const QTextCursor cursor = textCursor();
    const qsizetype from = textOffset(cursor.selectionStart());
    const qsizetype to = textOffset(cursor.selectionEnd());
    auto *data = new QMimeData;
    data->setText(m_text.mid(from, to - from));
    return data;
}

int TextView::contentHeight() const
{
    // Lays out every line at the current width (once per width and text).
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    qreal height = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        height += layout->blockBoundingRect(block).height();
    // One pixel more than the text: the view only counts a line as shown
    // when it ends above its last pixel row.
    const int margins = 2 * frameWidth() + contentsMargins().top() + contentsMargins().bottom() + 1;
    const qreal needed = std::max<qreal>(fontMetrics().height(), std::ceil(height)) + margins;
    return int(std::min<qreal>(needed, QWIDGETSIZE_MAX));
}

void TextView::fitHeight()
{
    if (m_fitting || !isVisible() || viewport()->width() == m_fittedWidth)
        return;
    m_fitting = true;
    m_fittedWidth = viewport()->width();
    const int height = contentHeight();
    if (height != this->height() || minimumHeight() != height || maximumHeight() != height)
        setFixedHeight(height);
    m_fitting = false;
}

void TextView::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    fitHeight();
}

void TextView::showEvent(QShowEvent *event)
{
    QPlainTextEdit::showEvent(event);
    // After the layout has given the view its width: laying a long text out
    // at a stale width first would cost as much again.
    QMetaObject::invokeMethod(this, &TextView::fitHeight, Qt::QueuedConnection);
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

void TintedBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.fillPath(path, m_tint);
}

} // namespace velk
