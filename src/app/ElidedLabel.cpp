#include "ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>

namespace velk {

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString &text)
{
    m_fullText = text;
    elide();
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    const QMargins m = contentsMargins();
    return QSize(metrics.horizontalAdvance(m_fullText) + m.left() + m.right() + 1,
                 metrics.height() + m.top() + m.bottom());
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    const QMargins m = contentsMargins();
    const int shortest = metrics.horizontalAdvance(m_fullText.left(1) + QStringLiteral("…"));
    return QSize(qMin(shortest, sizeHint().width()) + m.left() + m.right(), metrics.height() + m.top() + m.bottom());
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        elide();
}

void ElidedLabel::elide()
{
    const QString shown = fontMetrics().elidedText(m_fullText, Qt::ElideRight, contentsRect().width());
    if (shown != text())
        QLabel::setText(shown);
}

WrappingLabel::WrappingLabel(const QString &text, QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setText(text);
}

QSize WrappingLabel::sizeHint() const
{
    // As wide as the text on one line; the layout may give it less.
    const QFontMetrics metrics = fontMetrics();
    const QMargins m = contentsMargins();
    return QSize(metrics.horizontalAdvance(text()) + m.left() + m.right() + 1,
                 metrics.height() + m.top() + m.bottom());
}

QSize WrappingLabel::minimumSizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    const QMargins m = contentsMargins();
    return QSize(metrics.averageCharWidth() * 8 + m.left() + m.right(), heightForWidth(metrics.averageCharWidth() * 8));
}

} // namespace velk
