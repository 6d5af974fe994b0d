#pragma once

#include "runner/Catalogue.h"

#include <QFont>
#include <QList>
#include <QString>

#include <optional>

namespace velk {

// How a piece of window text is coloured; WindowStyle maps these to colours.
enum class TextTone { Primary, Secondary, Tertiary, Green, Red };

// "%.1fs" below 10 seconds, "%.0fs" from 10 on (elapsed and running times).
QString formatSeconds(double seconds);

// Whole milliseconds: "842 ms" below 1000, else seconds as "%.1fs".
QString formatLatency(qint64 ms);

// The trailing text of a running row: "running… " and its running time
// (0 when the runner does not know when the check started).
QString runningText(std::optional<double> seconds);

// The small text between a row's title and its "Run" button.
QString trailingMeta(const DiagResult &row, std::optional<double> runningSeconds);

// The glyph at the start of a row; empty for a running row (it shows a spinner).
QString statusGlyph(DiagStatus status);
TextTone statusGlyphTone(DiagStatus status);

// A section's heading: its title, one-line summary and the summary's colour.
QString sectionTitle(DiagSection section);
QString sectionSummary(const QList<DiagResult> &rows);
TextTone sectionSummaryTone(const QList<DiagResult> &rows);

// "version (build)", with "?" for a missing value.
QString versionLabel(const QString &version, const QString &build);
// The running program's version label, from the build.
QString currentVersionLabel();

// A text laid out in the given font for at most two lines of the given
// width: the lines joined by a line feed, the second cut short with "…" when
// the text does not fit.
QString twoLineText(const QString &text, const QFont &font, qreal width);

// The length of the longest run of characters without white space.
qsizetype longestWord(const QString &text);

} // namespace velk
