#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

namespace velk::text {

// Text measured in user-perceived characters (grapheme clusters), the unit
// in which keys are masked and stderr tails and summaries are bounded.
qsizetype graphemeCount(QStringView text);
// The first n characters (all of them when the text is shorter).
QString graphemeLeft(const QString &text, qsizetype n);
// The last n characters (all of them when the text is shorter).
QString graphemeRight(const QString &text, qsizetype n);

// A line of at most maxChars characters unchanged; a longer one cut to its
// first maxChars - 1 characters followed by "…", maxChars characters in all.
QString shorten(const QString &line, qsizetype maxChars);

// LF, CR, vertical tab, form feed, U+0085, U+2028 and U+2029.
bool isLineBreak(QChar c);
bool containsLineBreak(QStringView text);

// The text split at every line break, each piece trimmed, empty ones dropped.
QStringList nonEmptyLines(const QString &text);

} // namespace velk::text
