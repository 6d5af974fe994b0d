#include "TextBox.h"

#include "WindowText.h"

#include <QAbstractTextDocumentLayout>
#include <QResizeEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>

#include <cmath>

namespace velk {

TextView::TextView(QWidget *parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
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
    setPlainText(breakOverlongLines(text, kMaxDisplayLine));
    fitHeight();
}

void TextView::setTextColor(const QColor &colour)
{
    QPalette p = palette();
    p.setColor(QPalette::Text, colour);
    setPalette(p);
}

int TextView::contentHeight() const
{
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    qreal height = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        height += layout->blockBoundingRect(block).height();
        if (height > kMaxHeight)
            return kMaxHeight;
    }
    // One pixel more than the text: the view only counts a line as shown
    // when it ends above its last pixel row.
    const int margins = 2 * frameWidth() + contentsMargins().top() + contentsMargins().bottom() + 1;
    return qMin(kMaxHeight, qMax(fontMetrics().height(), int(std::ceil(height))) + margins);
}

void TextView::fitHeight()
{
    if (m_fitting)
        return;
    m_fitting = true;
    // Measure at the full width first; a scroll bar only when the cap is hit.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    const int height = contentHeight();
    if (height >= kMaxHeight)
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A scroll bar that came or went here narrowed or widened the viewport
    // without telling the text layout: lay the text out again at its width.
    if (viewport()->width() != m_layoutWidth) {
        QResizeEvent resized(viewport()->size(), QSize(m_layoutWidth, viewport()->height()));
        QPlainTextEdit::resizeEvent(&resized);
        m_layoutWidth = viewport()->width();
    }
    if (height != this->height() || maximumHeight() != height)
        setFixedHeight(height);
    m_fitting = false;
}

void TextView::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    m_layoutWidth = event->size().width();
    fitHeight();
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
