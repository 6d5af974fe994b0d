#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

namespace velk::text {

// Text measured in user-perceived characters (grapheme clusters, as ICU's
// character break iterator finds them), the unit in which keys are masked
// and stderr tails and summaries are bounded.
qsizetype graphemeCount(QStringView text);

// The cuts below keep whole characters, counted as graphemeCount() counts
// them, and bound them in code points too: a user-perceived character of
// more than 32 code points (a long run of combining marks, which costs
// whoever lays it out as much as that many characters) keeps its first 32
// code points where it stands, and still counts as one. Where those would
// join what follows them (a long run of prefix signs, of Hangul jamo), it
// keeps fewer of its first code points, or fewer and some of its last,
// that stand as one character before it. So n characters never hold more
// than 32 n code points, and a text cut once comes back as it is from a
// second cut. A cut looks at the characters it keeps; of the rest of a
// long one, only at each code point's class.
//
// The first n characters (all of them when the text is shorter).
QString graphemeLeft(const QString &text, qsizetype n);
// The last n characters (all of them when the text is shorter).
QString graphemeRight(const QString &text, qsizetype n);

// A line of at most maxChars characters whole (a long character shortened
// as above); a longer one cut to its first maxChars - 1 characters followed
// by "…" (which a last character that ends in a prefix sign takes in: it
// then keeps at most 31 code points).
QString shorten(const QString &line, qsizetype maxChars);

// LF, CR, vertical tab, form feed, U+0085, U+2028 and U+2029.
bool isLineBreak(QChar c);
bool containsLineBreak(QStringView text);

// The text as a row, a shown log or the report may hold it: terminal escape
// sequences (ESC [ … final, ESC ] … BEL or ESC \, ESC and one character)
// dropped; line feeds, carriage returns (line ends) and tabs kept; every
// other control character (C0, DEL, C1) and every bidirectional embedding,
// override and isolate (U+202A to U+202E, U+2066 to U+2069) shown as
// U+FFFD. A text without such characters comes back as it is, not copied.
QString withoutControlCharacters(const QString &text);

// The text split at every line break, each piece trimmed, empty ones dropped.
QStringList nonEmptyLines(const QString &text);

} // namespace velk::text
