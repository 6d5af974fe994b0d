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

namespace {

// A user-perceived character of more code points than a base and the 30
// combining marks that Unicode's stream-safe text format allows is cut.
constexpr qsizetype kLongestCharacter = 32;

// Code points from `from` up to `to`, a surrogate pair counting once.
qsizetype codePointsBetween(QStringView text, qsizetype from, qsizetype to)
{
    qsizetype n = 0;
    for (qsizetype i = from; i < to; ++i) {
        if (!(text.at(i).isLowSurrogate() && i > from && text.at(i - 1).isHighSurrogate()))
            ++n;
    }
    return n;
}

// Where n code points from `from` on end (the text's end when it has fewer).
qsizetype afterCodePoints(QStringView text, qsizetype from, qsizetype n)
{
    qsizetype i = from;
    for (qsizetype k = 0; k < n && i < text.size(); ++k)
        i += (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
    return i;
}

// Where n code points before `to` begin (the text's start when it has fewer).
qsizetype beforeCodePoints(QStringView text, qsizetype to, qsizetype n)
{
    qsizetype i = to;
    for (qsizetype k = 0; k < n && i > 0; ++k)
        i -= (text.at(i - 1).isLowSurrogate() && i - 2 >= 0 && text.at(i - 2).isHighSurrogate()) ? 2 : 1;
    return i;
}

} // namespace

QString graphemeLeft(const QString &text, qsizetype n)
{
    if (n <= 0)
        return QString();
    if (text.size() <= std::min(n, kLongestCharacter))
        return text;
    // Only the start is looked at, widened while it holds too few
    // characters: boundaries there need nothing before them.
    for (qsizetype window = 4 * n + 64;; window *= 2) {
        const bool whole = window >= text.size();
        const QStringView head = QStringView(text).left(whole ? text.size() : window);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, head.data(), head.size());
        qsizetype end = 0;
        bool widen = false;
        for (qsizetype i = 0; i < n && end < head.size(); ++i) {
            const qsizetype next = finder.toNextBoundary();
            if (next == -1)
                break;
            if (codePointsBetween(head, end, next) > kLongestCharacter) {
                // The text ends inside this character.
                end = afterCodePoints(head, end, kLongestCharacter);
                break;
            }
            if (!whole && next == head.size()) {
                widen = true; // the character may go on past the window
                break;
            }
            end = next;
        }
        if (!widen)
            return text.left(end);
    }
}

QString graphemeRight(const QString &text, qsizetype n)
{
    if (n <= 0)
        return QString();
    if (text.size() <= std::min(n, kLongestCharacter))
        return text;
    // Only the end is looked at, widened while it holds too few characters.
    for (qsizetype window = 4 * n + 64;; window *= 2) {
        qsizetype from = std::max<qsizetype>(0, text.size() - window);
        // Never inside a surrogate pair, nor inside a run of regional
        // indicators (flags), which pair up from the run's start.
        if (from > 0 && text.at(from).isLowSurrogate())
            --from;
        while (from >= 2 && text.at(from - 2).unicode() == 0xD83C && text.at(from - 1).unicode() >= 0xDDE6
               && text.at(from - 1).unicode() <= 0xDDFF)
            from -= 2;
        const QStringView tail = QStringView(text).mid(from);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, tail.data(), tail.size());
        finder.toEnd();
        qsizetype start = tail.size();
        bool widen = false;
        for (qsizetype i = 0; i < n && start > 0; ++i) {
            const qsizetype previous = finder.toPreviousBoundary();
            if (previous == -1)
                break;
            if (codePointsBetween(tail, previous, start) > kLongestCharacter) {
                // The text starts inside this character.
                start = beforeCodePoints(tail, start, kLongestCharacter);
                break;
            }
            if (from > 0 && previous == 0) {
                widen = true; // the character may begin before the window
                break;
            }
            start = previous;
        }
        if (!widen)
            return text.mid(from + start);
    }
}

QString shorten(const QString &line, qsizetype maxChars)
{
    maxChars = std::max<qsizetype>(maxChars, 1);
    // Only as much of the line is looked at as the limit needs.
    if (graphemeLeft(line, maxChars).size() == line.size())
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

namespace {

bool isControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Where an escape sequence that starts with ESC at i ends (just past it).
qsizetype escapeSequenceEnd(QStringView text, qsizetype i)
{
    const qsizetype size = text.size();
    qsizetype j = i + 1;
    if (j >= size)
        return j;
    const char16_t kind = text.at(j).unicode();
    if (kind == u'[') {
        // Control sequence: parameters, intermediates, one final character.
        ++j;
        while (j < size && text.at(j).unicode() >= 0x30 && text.at(j).unicode() <= 0x3F)
            ++j;
        while (j < size && text.at(j).unicode() >= 0x20 && text.at(j).unicode() <= 0x2F)
            ++j;
        if (j < size && text.at(j).unicode() >= 0x40 && text.at(j).unicode() <= 0x7E)
            ++j;
        return j;
    }
    if (kind == u']' || kind == u'P' || kind == u'_' || kind == u'^' || kind == u'X') {
        // A string (operating system command and the like): up to BEL or
        // ESC \, or the end of its line.
        for (++j; j < size; ++j) {
            const char16_t c = text.at(j).unicode();
            if (c == 0x07 || c == 0x9C)
                return j + 1;
            if (c == 0x1B)
                return (j + 1 < size && text.at(j + 1) == u'\\') ? j + 2 : j;
            if (c == u'\n' || c == u'\r')
                return j;
        }
        return j;
    }
    // ESC, intermediates, one final character (charset choices, keypad modes).
    while (j < size && text.at(j).unicode() >= 0x20 && text.at(j).unicode() <= 0x2F)
        ++j;
    if (j < size && text.at(j).unicode() >= 0x30 && text.at(j).unicode() <= 0x7E)
        ++j;
    return j;
}

} // namespace

QString withoutControlCharacters(const QString &text)
{
    const auto kept = [](char16_t c) { return !isControl(c) || c == u'\n' || c == u'\r' || c == u'\t'; };
    const auto first = std::find_if(text.begin(), text.end(), [&kept](QChar c) { return !kept(c.unicode()); });
    if (first == text.end())
        return text;
    QString out;
    out.reserve(text.size());
    out.append(QStringView(text.begin(), first));
    const qsizetype size = text.size();
    for (qsizetype i = first - text.begin(); i < size;) {
        const char16_t c = text.at(i).unicode();
        if (kept(c)) {
            out.append(QChar(c));
            ++i;
        } else if (c == 0x1B) {
            i = escapeSequenceEnd(text, i);
        } else {
            out.append(QChar(0xFFFD));
            ++i;
        }
    }
    return out;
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
