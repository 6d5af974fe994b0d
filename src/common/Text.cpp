#include "Text.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace velk::text {

qsizetype graphemeCount(QStringView text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype n = 0;
    while (finder.toNextBoundary() != -1)
        ++n;
    return n;
}

QString graphemeLeft(const QString &text, qsizetype n)
{
    if (n <= 0)
        return QString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            return text;
        end = next;
    }
    return text.left(end);
}

QString graphemeRight(const QString &text, qsizetype n)
{
    if (n <= 0)
        return QString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype start = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype previous = finder.toPreviousBoundary();
        if (previous == -1)
            return text;
        start = previous;
    }
    return text.mid(start);
}

QString shorten(const QString &line, qsizetype maxChars)
{
    maxChars = std::max<qsizetype>(maxChars, 1);
    // No more code units than the limit means no more characters either.
    if (line.size() <= maxChars || graphemeCount(line) <= maxChars)
        return line;
    return graphemeLeft(line, maxChars - 1) + QChar(0x2026);
}

bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    case 0x000A: // line feed
    case 0x000B: // vertical tab
    case 0x000C: // form feed
    case 0x000D: // carriage return
    case 0x0085: // next line
    case 0x2028: // line separator
    case 0x2029: // paragraph separator
        return true;
    default: return false;
    }
}

bool containsLineBreak(QStringView text)
{
    return std::any_of(text.begin(), text.end(), isLineBreak);
}

QStringList nonEmptyLines(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isLineBreak(text.at(i))) {
            const QString line = text.mid(start, i - start).trimmed();
            if (!line.isEmpty())
                lines.append(line);
            start = i + 1;
        }
    }
    return lines;
}

} // namespace velk::text
