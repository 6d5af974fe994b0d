#include "Text.h"

#include <QTextBoundaryFinder>
#include <QtCore/private/qunicodetables_p.h>

#include <algorithm>
#include <array>
#include <vector>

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
// combining marks that Unicode's stream-safe text format allows is
// shortened to its first 32.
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

// Unicode's default rules for where user-perceived characters end (UAX #29,
// as Qt applies them), one code point at a time. QTextBoundaryFinder works
// out every position of the text it is given first, so it is handed only
// stretches of ordinary length; these rules find the ends of a character
// too long for that. (Qt also joins the syllables of some Indic and South
// East Asian scripts; within such a character the two may differ.)
namespace rules {

using Class = QUnicodeTables::GraphemeBreakClass;
using namespace QUnicodeTables;

constexpr quint32 bit(Class c)
{
    return 1u << c;
}

// The classes that may follow each class without a break, by the rules
// that look at two code points only (GB3 to GB9b).
constexpr quint32 kJoining = bit(GraphemeBreak_Extend) | bit(GraphemeBreak_SpacingMark) | bit(GraphemeBreak_ZWJ);
static_assert(NumGraphemeBreakClasses == 15, "one row below per class");
constexpr quint32 kNoBreakBefore[NumGraphemeBreakClasses] = {
    kJoining,              // Any
    bit(GraphemeBreak_LF), // CR
    0,                     // LF
    0,                     // Control
    kJoining,              // Extend
    kJoining,              // ZWJ
    kJoining,              // RegionalIndicator
    kJoining | bit(GraphemeBreak_Any) | bit(GraphemeBreak_Prepend) | bit(GraphemeBreak_L) | bit(GraphemeBreak_V)
        | bit(GraphemeBreak_T) | bit(GraphemeBreak_LV) | bit(GraphemeBreak_LVT) | bit(GraphemeBreak_RegionalIndicator)
        | bit(GraphemeBreak_Extended_Pictographic), // Prepend
    kJoining,                                       // SpacingMark
    kJoining | bit(GraphemeBreak_L) | bit(GraphemeBreak_V) | bit(GraphemeBreak_LV) | bit(GraphemeBreak_LVT), // L
    kJoining | bit(GraphemeBreak_V) | bit(GraphemeBreak_T),                                                  // V
    kJoining | bit(GraphemeBreak_T),                                                                         // T
    kJoining | bit(GraphemeBreak_V) | bit(GraphemeBreak_T),                                                  // LV
    kJoining | bit(GraphemeBreak_T),                                                                         // LVT
    kJoining, // Extended_Pictographic
};

bool pairBreaks(Class left, Class right)
{
    return (kNoBreakBefore[left] & bit(right)) == 0;
}

// A break between the two whatever comes before them: not one before a
// pictograph that a joiner may tie to an emoji sequence (GB11), nor one
// before a regional indicator, whose pairing depends on the indicators
// before it (GB12, GB13) and, in Qt, on a pictograph before them.
bool surelyBreaks(Class left, Class right)
{
    return pairBreaks(left, right) && !(left == GraphemeBreak_ZWJ && right == GraphemeBreak_Extended_Pictographic)
        && right != GraphemeBreak_RegionalIndicator;
}

// The class of code points, the ones looked up last remembered: a long run
// of marks costs few look-ups.
class Classes {
public:
    Class of(char32_t c)
    {
        Entry &entry = m_entries[c % m_entries.size()];
        if (entry.codePoint != c) {
            entry.codePoint = c;
            entry.cls = graphemeBreakClass(c);
        }
        return entry.cls;
    }

private:
    struct Entry {
        char32_t codePoint = 0xFFFFFFFF;
        Class cls = GraphemeBreak_Any;
    };
    std::array<Entry, 128> m_entries{};
};

struct CodePoint {
    char32_t value;
    qsizetype units;
};

// Where a run of the code unit `c` that goes on at `i` ends, and where one
// that ends at `i` begins. Looked at in blocks that compilers compare many
// units at a time: a run of four million marks takes well under a
// millisecond.
constexpr qsizetype kBlock = 64;

qsizetype runEnd(QStringView text, qsizetype i, char16_t c)
{
    const char16_t *units = text.utf16();
    if (i >= text.size() || units[i] != c)
        return i;
    while (text.size() - i >= kBlock) {
        unsigned differ = 0;
        for (qsizetype k = 0; k < kBlock; ++k)
            differ |= unsigned(units[i + k] ^ c);
        if (differ != 0)
            break;
        i += kBlock;
    }
    while (i < text.size() && units[i] == c)
        ++i;
    return i;
}

qsizetype runStart(QStringView text, qsizetype i, char16_t c)
{
    const char16_t *units = text.utf16();
    if (i <= 0 || units[i - 1] != c)
        return i;
    while (i >= kBlock) {
        const char16_t *block = units + i - kBlock;
        unsigned differ = 0;
        for (qsizetype k = 0; k < kBlock; ++k)
            differ |= unsigned(block[k] ^ c);
        if (differ != 0)
            break;
        i -= kBlock;
    }
    while (i > 0 && units[i - 1] == c)
        --i;
    return i;
}

CodePoint codePointAt(QStringView text, qsizetype i)
{
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
        return {QChar::surrogateToUcs4(c, text.at(i + 1)), 2};
    return {c.unicode(), 1};
}

CodePoint codePointBefore(QStringView text, qsizetype i)
{
    const QChar c = text.at(i - 1);
    if (c.isLowSurrogate() && i >= 2 && text.at(i - 2).isHighSurrogate())
        return {QChar::surrogateToUcs4(text.at(i - 2), c), 2};
    return {c.unicode(), 1};
}

// Where a look at the text must begin for the character at `at` (where one
// begins) to be seen as in the whole text: one code point earlier when a
// pictograph comes before a regional indicator there, else at `at`.
qsizetype lookFrom(QStringView text, qsizetype at, Classes &classes)
{
    if (at <= 0 || at >= text.size())
        return at;
    const CodePoint before = codePointBefore(text, at);
    const bool pictographThenIndicator = classes.of(before.value) == GraphemeBreak_Extended_Pictographic
        && classes.of(codePointAt(text, at).value) == GraphemeBreak_RegionalIndicator;
    return pictographThenIndicator ? at - before.units : at;
}

// The beginnings of characters from a given one on, as Qt's finder sees
// them in the whole text.
class Walker {
public:
    Walker(QStringView text, qsizetype at, Classes &classes)
        : m_text(text), m_classes(classes), m_position(lookFrom(text, at, classes)), m_boundary(at)
    {
    }

    // The next beginning after the last one (the text's end after the last).
    qsizetype next()
    {
        while (m_position < m_text.size()) {
            const qsizetype at = m_position;
            const CodePoint point = codePointAt(m_text, at);
            const Class cls = m_classes.of(point.value);
            m_position += point.units;
            if (breaksBefore(cls) && at > m_boundary) {
                m_boundary = at;
                return at;
            }
            // More of the same mark change nothing: no break, the same state.
            if ((cls == GraphemeBreak_Extend || cls == GraphemeBreak_SpacingMark) && !QChar::isSurrogate(point.value))
                m_position = runEnd(m_text, m_position, char16_t(point.value));
        }
        m_boundary = m_text.size();
        return m_boundary;
    }

private:
    enum class State { Normal, PictographExtend, PictographJoiner, RegionalIndicator };

    // Whether a character begins before the next code point, of class
    // `cls`; the same steps as Qt's (GB1 to GB13).
    bool breaksBefore(Class cls)
    {
        bool breaks = pairBreaks(m_last, cls);
        bool handled = false;
        switch (m_state) {
        case State::Normal: break;
        case State::PictographExtend:
            if (cls == GraphemeBreak_Extend) {
                handled = true;
            } else if (cls == GraphemeBreak_ZWJ) {
                m_state = State::PictographJoiner;
                handled = true;
            } else {
                m_state = State::Normal;
            }
            break;
        case State::PictographJoiner:
            if (cls == GraphemeBreak_Extended_Pictographic) {
                breaks = false;
                handled = true;
            }
            m_state = State::Normal;
            break;
        case State::RegionalIndicator:
            if (cls == GraphemeBreak_RegionalIndicator) {
                breaks = false;
                handled = true;
            }
            m_state = State::Normal;
            break;
        }
        if (!handled) {
            if (m_last == GraphemeBreak_Extended_Pictographic) {
                if (cls == GraphemeBreak_Extend)
                    m_state = State::PictographExtend;
                else if (cls == GraphemeBreak_ZWJ)
                    m_state = State::PictographJoiner;
            } else if (cls == GraphemeBreak_RegionalIndicator) {
                m_state = State::RegionalIndicator;
            }
        }
        m_last = cls;
        return breaks;
    }

    QStringView m_text;
    Classes &m_classes;
    qsizetype m_position;
    qsizetype m_boundary;
    Class m_last = GraphemeBreak_LF;
    State m_state = State::Normal;
};

// Where the character that begins at `at` ends, at `notBefore` at the
// earliest.
qsizetype characterEnd(QStringView text, qsizetype at, qsizetype notBefore, Classes &classes)
{
    Walker walker(text, at, classes);
    qsizetype end = walker.next();
    while (end < notBefore)
        end = walker.next();
    return end;
}

// The nearest position at or before `at` (never inside a surrogate pair)
// where a character begins whatever comes before it: the text's start or a
// sure break.
qsizetype sureBoundaryBefore(QStringView text, qsizetype at, Classes &classes)
{
    if (at <= 0 || at >= text.size())
        return std::clamp<qsizetype>(at, 0, text.size());
    qsizetype i = at;
    CodePoint right = codePointAt(text, i);
    Class rightClass = classes.of(right.value);
    while (i > 0) {
        const CodePoint before = codePointBefore(text, i);
        const Class beforeClass = classes.of(before.value);
        if (surelyBreaks(beforeClass, rightClass))
            return i;
        i -= before.units;
        // Before a run of one code point, every pair in it is the same.
        if (before.value == right.value && !QChar::isSurrogate(before.value))
            i = runStart(text, i, char16_t(before.value));
        right = before;
        rightClass = beforeClass;
    }
    return 0;
}

} // namespace rules

// What a cut keeps: stretches of the text, each one or more whole
// characters or the start of a long one.
class Kept {
public:
    explicit Kept(const QString &text) : m_text(text) {}

    // The character from `start` to `end`, next to those added so far (after
    // them or, for a cut from the end, before them); of a long one only its
    // first code points.
    void add(qsizetype start, qsizetype end)
    {
        const qsizetype cut = std::min(end, afterCodePoints(m_text, start, kLongestCharacter));
        if (!m_pieces.empty() && m_pieces.back().second == start)
            m_pieces.back().second = cut;
        else if (!m_pieces.empty() && m_pieces.back().first == end && cut == end)
            m_pieces.back().first = start;
        else
            m_pieces.emplace_back(start, cut);
    }

    QString text()
    {
        std::sort(m_pieces.begin(), m_pieces.end());
        if (m_pieces.size() == 1)
            return m_text.mid(m_pieces.front().first, m_pieces.front().second - m_pieces.front().first);
        QString out;
        for (const auto &[start, end] : m_pieces)
            out.append(QStringView(m_text).mid(start, end - start));
        return out;
    }

private:
    const QString &m_text;
    std::vector<std::pair<qsizetype, qsizetype>> m_pieces;
};

// The first n characters, and whether they are all the text has.
QString left(const QString &text, qsizetype n, bool *whole)
{
    *whole = text.isEmpty();
    if (n <= 0)
        return QString();
    if (text.size() <= std::min(n, kLongestCharacter)) {
        *whole = true;
        return text;
    }
    rules::Classes classes;
    Kept kept(text);
    // Every round starts where a character begins and looks at a stretch of
    // ordinary length from there.
    qsizetype at = 0;
    while (n > 0 && at < text.size()) {
        const qsizetype base = rules::lookFrom(text, at, classes);
        qsizetype stretchEnd = at + 4 * n + 2 * kLongestCharacter + 2;
        if (stretchEnd < text.size() && text.at(stretchEnd).isLowSurrogate()
            && text.at(stretchEnd - 1).isHighSurrogate())
            ++stretchEnd; // never between the halves of a surrogate pair
        const bool last = stretchEnd >= text.size();
        const QStringView stretch = QStringView(text).mid(base, (last ? text.size() : stretchEnd) - base);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, stretch.data(), stretch.size());
        qsizetype from = at - base;
        finder.setPosition(from);
        qsizetype next = base + stretch.size();
        while (n > 0 && from < stretch.size()) {
            const qsizetype to = finder.toNextBoundary();
            if (to == -1)
                break;
            if (!last && to == stretch.size()) {
                // The character may go on past the stretch. A short one is
                // looked at again from its start; a long one is followed
                // to its end by the rules, without the finder.
                if (base + from > at && codePointsBetween(stretch, from, to) <= kLongestCharacter) {
                    next = base + from;
                } else {
                    next = rules::characterEnd(text, base + from, base + to, classes);
                    kept.add(base + from, next);
                    --n;
                }
                break;
            }
            kept.add(base + from, base + to);
            --n;
            from = to;
            next = base + to;
        }
        at = next;
    }
    *whole = at >= text.size();
    return kept.text();
}

} // namespace

QString graphemeLeft(const QString &text, qsizetype n)
{
    bool whole = false;
    return left(text, n, &whole);
}

QString graphemeRight(const QString &text, qsizetype n)
{
    if (n <= 0)
        return QString();
    if (text.size() <= std::min(n, kLongestCharacter))
        return text;
    rules::Classes classes;
    Kept kept(text);
    // Every round ends where a character begins (or at the text's end) and
    // looks at a stretch of ordinary length before it, from a position
    // where a character surely begins.
    qsizetype end = text.size();
    while (n > 0 && end > 0) {
        const qsizetype window = 4 * n + 2 * kLongestCharacter + 2;
        qsizetype from = std::max<qsizetype>(0, end - window);
        if (from > 0 && text.at(from).isLowSurrogate() && text.at(from - 1).isHighSurrogate())
            --from;
        qsizetype start = rules::sureBoundaryBefore(text, from, classes);
        // Far back: the text up to `from` holds one long character or a long
        // run of joined ones (flags, emoji sequences). The rules find the
        // one that holds `from`; the finder looks at what follows it.
        qsizetype heldStart = -1;
        if (from - start > window) {
            rules::Walker walker(text, start, classes);
            qsizetype heldEnd = walker.next();
            while (heldEnd <= from) {
                start = heldEnd;
                heldEnd = walker.next();
            }
            heldStart = start;
            start = std::min(heldEnd, end);
        }
        if (start < end) {
            const qsizetype base = rules::lookFrom(text, start, classes);
            const QStringView stretch = QStringView(text).mid(base, end - base);
            QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, stretch.data(), stretch.size());
            finder.toEnd();
            qsizetype to = stretch.size();
            while (n > 0 && to > start - base) {
                const qsizetype previous = finder.toPreviousBoundary();
                if (previous == -1)
                    break;
                kept.add(base + previous, base + to);
                --n;
                to = previous;
            }
            end = base + to;
        }
        if (n > 0 && heldStart >= 0 && end == start) {
            kept.add(heldStart, start);
            --n;
            end = heldStart;
        }
    }
    return kept.text();
}

QString shorten(const QString &line, qsizetype maxChars)
{
    maxChars = std::max<qsizetype>(maxChars, 1);
    // Only as much of the line is looked at as the limit needs.
    bool whole = false;
    const QString kept = left(line, maxChars, &whole);
    if (whole)
        return kept;
    return left(line, maxChars - 1, &whole) + QChar(0x2026);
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

// Embeddings, overrides and isolates: they turn the text after them (a
// table's bars included) around where it is shown.
bool isBidiControl(char16_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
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
    const auto kept = [](char16_t c) {
        return (!isControl(c) && !isBidiControl(c)) || c == u'\n' || c == u'\r' || c == u'\t';
    };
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
