#include "WindowStyle.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QWidget>

namespace velk {

namespace {

qreal scale(TextStyle style)
{
    switch (style) {
    case TextStyle::Title2: return 1.35;
    case TextStyle::Headline: return 1.0;
    case TextStyle::Body: return 1.0;
    case TextStyle::Callout: return 0.95;
    case TextStyle::Subheadline: return 0.9;
    case TextStyle::Caption: return 0.85;
    case TextStyle::Caption2: return 0.8;
    }
    return 1.0;
}

void applySize(QFont &font, const QFont &base, TextStyle style)
{
    if (base.pointSizeF() > 0)
        font.setPointSizeF(base.pointSizeF() * scale(style));
    else if (base.pixelSize() > 0)
        font.setPixelSize(qMax(1, qRound(base.pixelSize() * scale(style))));
}

} // namespace

QFont styledFont(const QFont &base, TextStyle style, QFont::Weight weight)
{
    QFont font = base;
    applySize(font, base, style);
    font.setWeight(style == TextStyle::Headline && weight == QFont::Normal ? QFont::Bold : weight);
    return font;
}

QFont monospacedFont(const QFont &base, TextStyle style)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    applySize(font, base, style);
    return font;
}

QColor toneColor(TextTone tone)
{
    QColor text = QGuiApplication::palette().color(QPalette::WindowText);
    switch (tone) {
    case TextTone::Primary: return text;
    case TextTone::Secondary: text.setAlphaF(0.5f); return text;
    case TextTone::Tertiary: text.setAlphaF(0.26f); return text;
    case TextTone::Green: return kGreen;
    case TextTone::Red: return kRed;
    }
    return text;
}

void setTextTone(QLabel *label, TextTone tone)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, toneColor(tone));
    label->setPalette(palette);
}

void fitToText(QPushButton *button)
{
    const int text = button->fontMetrics().horizontalAdvance(button->text());
    button->setFixedWidth(qMax(text + 2 * 12, 40));
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace velk
