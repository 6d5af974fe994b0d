#include "ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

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
    return QSize(metrics.horizontalAdvance(text()) + m.left() + m.right() + 1, metrics.height() + m.top() + m.bottom());
}

QSize WrappingLabel::minimumSizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    const QMargins m = contentsMargins();
    return QSize(metrics.averageCharWidth() * 8 + m.left() + m.right(), heightForWidth(metrics.averageCharWidth() * 8));
}

ElidedButton::ElidedButton(QWidget *parent) : QPushButton(parent) {}

QString ElidedButton::plainText() const
{
    return text().replace(QStringLiteral("&&"), QStringLiteral("&"));
}

QString ElidedButton::shownText() const
{
    // Measured as sizeHint() measures it: at its own width the text is whole.
    const QString plain = plainText();
    const QFontMetrics metrics = fontMetrics();
    const int room = std::max(0, width() - 2 * kPadding);
    if (metrics.horizontalAdvance(plain) <= room)
        return plain;
    return metrics.elidedText(plain, Qt::ElideRight, room);
}

QSize ElidedButton::sizeHint() const
{
    return QSize(std::max(fontMetrics().horizontalAdvance(plainText()) + 2 * kPadding, 40),
                 QPushButton::sizeHint().height());
}

QSize ElidedButton::minimumSizeHint() const
{
    const QString plain = plainText();
    const int shortest = fontMetrics().horizontalAdvance(plain.left(1) + QStringLiteral("…")) + 2 * kPadding;
    return QSize(std::min(shortest, sizeHint().width()), sizeHint().height());
}

void ElidedButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = shownText().replace(QLatin1Char('&'), QStringLiteral("&&"));
    painter.drawControl(QStyle::CE_PushButton, option);
}

} // namespace velk
