#pragma once

#include "WindowText.h"

#include <QColor>
#include <QFont>

class QLabel;
class QPushButton;
class QWidget;

namespace velk {

// The window's text styles, each derived from the window's base font.
enum class TextStyle { Title2, Headline, Body, Callout, Subheadline, Caption, Caption2 };

QFont styledFont(const QFont &base, TextStyle style, QFont::Weight weight = QFont::Normal);
// The same style in the fixed-pitch family (logs, the gateway address).
QFont monospacedFont(const QFont &base, TextStyle style);

inline const QColor kGreen{0x34, 0xC7, 0x59};
inline const QColor kRed{0xFF, 0x3B, 0x30};

// The colour of a tone: the application's text colour at full strength
// (primary), at half (secondary) or at a quarter (tertiary); green; red.
QColor toneColor(TextTone tone);
// Sets the colour a label draws its text in.
void setTextTone(QLabel *label, TextTone tone);

// Sizes a push button to its text, instead of the style's wide default.
void fitToText(QPushButton *button);

// A plain-text label: runner and remote texts are never read as markup.
QLabel *plainLabel(const QString &text, QWidget *parent = nullptr);

} // namespace velk
