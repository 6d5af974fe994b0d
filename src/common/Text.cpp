#include "Text.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace velk::text {

namespace {

// A user-perceived character of more code points than a base and the 30
// combining marks that Unicode's stream-safe text format allows is
// shortened to 32.
constexpr qsizetype kLongestCharacter = 32;

// Where user-perceived characters end: Unicode's default rules (UAX #29,
// extended grapheme clusters) as ICU applies them, over ICU's character
// properties, one code point at a time. Counts and cuts both go by them.

enum class Class : quint8 {
    Other,
    CR,
    LF,
    Control,
    Extend,
    ZWJ,
    RegionalIndicator,
    Prepend,
    SpacingMark,
    L,
    V,
    T,
    LV,
    LVT,
    Pictographic,
};

// What the rules look at of a code point: its class, and for ICU's rule
// that keeps a consonant, a virama and a consonant of some Indic scripts
// together, whether it is such a consonant, such a virama, or a mark that
// may stand between them (a combining one or a joiner).
struct Info {
    Class cls = Class::Other;
    bool consonant = false;
    bool virama = false;
    bool combining = false;

    bool operator==(const Info &) const = default;
};

Class classOf(char32_t c)
{
    const auto point = UChar32(c);
    switch (u_getIntPropertyValue(point, UCHAR_GRAPHEME_CLUSTER_BREAK)) {
    case U_GCB_CR: return Class::CR;
    case U_GCB_LF: return Class::LF;
    case U_GCB_CONTROL: return Class::Control;
    case U_GCB_EXTEND:
    case U_GCB_E_MODIFIER: return Class::Extend;
    case U_GCB_ZWJ: return Class::ZWJ;
    case U_GCB_REGIONAL_INDICATOR: return Class::RegionalIndicator;
    case U_GCB_PREPEND: return Class::Prepend;
    case U_GCB_SPACING_MARK: return Class::SpacingMark;
    case U_GCB_L: return Class::L;
    case U_GCB_V: return Class::V;
    case U_GCB_T: return Class::T;
    case U_GCB_LV: return Class::LV;
    case U_GCB_LVT: return Class::LVT;
    default: return u_hasBinaryProperty(point, UCHAR_EXTENDED_PICTOGRAPHIC) ? Class::Pictographic : Class::Other;
    }
}

bool joinsConjuncts(UScriptCode script)
{
    switch (script) {
    case USCRIPT_BENGALI:
    case USCRIPT_DEVANAGARI:
    case USCRIPT_GUJARATI:
    case USCRIPT_MALAYALAM:
    case USCRIPT_ORIYA:
    case USCRIPT_TELUGU: return true;
    default: return false;
    }
}

Info infoOf(char32_t c)
{
    const auto point = UChar32(c);
    Info info;
    info.cls = classOf(c);
    info.combining = info.cls == Class::ZWJ || (info.cls == Class::Extend && u_getCombiningClass(point) != 0);
    UErrorCode status = U_ZERO_ERROR;
    if (joinsConjuncts(uscript_getScript(point, &status)) && U_SUCCESS(status)) {
        const auto category = u_getIntPropertyValue(point, UCHAR_INDIC_SYLLABIC_CATEGORY);
        info.consonant = category == U_INSC_CONSONANT;
        info.virama = category == U_INSC_VIRAMA;
    }
    return info;
}

// What the rules look at of code points, the ones looked up last
// remembered: a long run of marks costs few look-ups.
class Classes {
public:
    const Info &of(char32_t c)
    {
        Entry &entry = m_entries[c % m_entries.size()];
        if (entry.codePoint != c) {
            entry.codePoint = c;
            entry.info = infoOf(c);
        }
        return entry.info;
    }

private:
    struct Entry {
        char32_t codePoint = 0xFFFFFFFF;
        Info info;
    };
    std::array<Entry, 128> m_entries{};
};

bool isControl(Class c)
{
    return c == Class::CR || c == Class::LF || c == Class::Control;
}

// What the rules need to know of the code points already looked at.
class BreakState {
public:
    // Whether a character begins before the next code point (always before
    // the first); then takes it in.
    bool breaksBefore(const Info &info)
    {
        const Class cls = info.cls;
        const bool breaks = !m_started || decide(info);
        if (info.consonant)
            m_conjunct = Conjunct::Consonant;
        else if (m_conjunct != Conjunct::None && info.virama)
            m_conjunct = Conjunct::Virama;
        else if (!info.combining)
            m_conjunct = Conjunct::None;
        m_pictographJoiner = cls == Class::ZWJ && m_pictographRun;
        m_pictographRun = cls == Class::Pictographic || (cls == Class::Extend && m_pictographRun);
        m_oddIndicators = cls == Class::RegionalIndicator && !m_oddIndicators;
        m_last = cls;
        m_started = true;
        return breaks;
    }

    // Whether the rules that look at two code points only break between
    // them, whatever comes before: not so between a joiner and a
    // pictograph (GB11), between two regional indicators (GB12, GB13), or
    // between a mark and a consonant that a virama before may join.
    static bool surelyBreaks(const Info &left, const Info &right)
    {
        if ((left.cls == Class::ZWJ && right.cls == Class::Pictographic)
            || (left.cls == Class::RegionalIndicator && right.cls == Class::RegionalIndicator)
            || ((left.combining || left.virama) && right.consonant))
            return false;
        BreakState state;
        state.m_started = true;
        state.m_last = left.cls;
        return state.decide(right);
    }

private:
    enum class Conjunct : quint8 { None, Consonant, Virama };

    bool decide(const Info &info) const
    {
        const Class cls = info.cls;
        if (m_last == Class::CR && cls == Class::LF)
            return false; // GB3
        if (isControl(m_last) || isControl(cls))
            return true; // GB4, GB5
        if (m_last == Class::L && (cls == Class::L || cls == Class::V || cls == Class::LV || cls == Class::LVT))
            return false; // GB6
        if ((m_last == Class::LV || m_last == Class::V) && (cls == Class::V || cls == Class::T))
            return false; // GB7
        if ((m_last == Class::LVT || m_last == Class::T) && cls == Class::T)
            return false; // GB8
        if (cls == Class::Extend || cls == Class::ZWJ || cls == Class::SpacingMark)
            return false; // GB9, GB9a
        if (m_last == Class::Prepend)
            return false; // GB9b
        if (m_conjunct == Conjunct::Virama && info.consonant)
            return false; // a consonant, marks with a virama among them, a consonant
        if (m_pictographJoiner && cls == Class::Pictographic)
            return false; // GB11
        if (m_oddIndicators && cls == Class::RegionalIndicator)
            return false; // GB12, GB13
        return true;
    }

    bool m_started = false;
    Class m_last = Class::Other;
    bool m_pictographRun = false;         // a pictograph and marks end here
    bool m_pictographJoiner = false;      // and a joiner after them
    bool m_oddIndicators = false;         // an odd number of regional indicators in a row
    Conjunct m_conjunct = Conjunct::None; // a consonant and marks end here, a virama among them
};

// Classes of which a second code point the same as the one before it
// changes nothing: no break before it, the same state after it.
bool repeatsFreely(Class cls)
{
    return cls == Class::Extend || cls == Class::SpacingMark || cls == Class::Prepend || cls == Class::L
        || cls == Class::V || cls == Class::T;
}

struct CodePoint {
    char32_t value;
    qsizetype units;
};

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

// Where a run of the code point that goes on at `i` ends, and where one
// that ends at `i` begins. Looked at in blocks that compilers compare many
// units at a time: a run of four million marks takes well under a
// millisecond. A surrogate pair is compared as one 32-bit word.
constexpr qsizetype kBlock = 64;

template<typename Unit>
Unit load(const char16_t *units)
{
    Unit unit;
    std::memcpy(&unit, units, sizeof unit);
    return unit;
}

template<typename Unit>
qsizetype runEndOf(QStringView text, qsizetype i, Unit unit)
{
    constexpr qsizetype step = sizeof(Unit) / sizeof(char16_t);
    const char16_t *units = text.utf16();
    while (text.size() - i >= kBlock) {
        Unit differ = 0;
        for (qsizetype k = 0; k < kBlock; k += step)
            differ |= load<Unit>(units + i + k) ^ unit;
        if (differ != 0)
            break;
        i += kBlock;
    }
    while (text.size() - i >= step && load<Unit>(units + i) == unit)
        i += step;
    return i;
}

template<typename Unit>
qsizetype runStartOf(QStringView text, qsizetype i, Unit unit)
{
    constexpr qsizetype step = sizeof(Unit) / sizeof(char16_t);
    const char16_t *units = text.utf16();
    while (i >= kBlock) {
        Unit differ = 0;
        for (qsizetype k = 0; k < kBlock; k += step)
            differ |= load<Unit>(units + i - kBlock + k) ^ unit;
        if (differ != 0)
            break;
        i -= kBlock;
    }
    while (i >= step && load<Unit>(units + i - step) == unit)
        i -= step;
    return i;
}

// The code units of a surrogate pair as one word, as they lie in memory.
quint32 pairOf(char32_t value)
{
    const char16_t units[2] = {QChar::highSurrogate(value), QChar::lowSurrogate(value)};
    return load<quint32>(units);
}

qsizetype runEnd(QStringView text, qsizetype i, CodePoint point)
{
    if (point.units == 2)
        return runEndOf<quint32>(text, i, pairOf(point.value));
    return runEndOf<char16_t>(text, i, char16_t(point.value));
}

qsizetype runStart(QStringView text, qsizetype i, CodePoint point)
{
    if (point.units == 2)
        return runStartOf<quint32>(text, i, pairOf(point.value));
    return runStartOf<char16_t>(text, i, char16_t(point.value));
}

// The beginnings of characters from one on, `at` where one begins.
class Walker {
public:
    Walker(QStringView text, qsizetype at, Classes &classes)
        : m_text(text), m_classes(classes), m_position(at), m_boundary(at)
    {
    }

    // The next beginning after the last one (the text's end after the last).
    qsizetype next()
    {
        while (m_position < m_text.size()) {
            const qsizetype at = m_position;
            const CodePoint point = codePointAt(m_text, at);
            const Info &info = m_classes.of(point.value);
            m_position += point.units;
            if (m_state.breaksBefore(info) && at > m_boundary) {
                m_boundary = at;
                return at;
            }
            if (repeatsFreely(info.cls))
                m_position = runEnd(m_text, m_position, point);
        }
        m_boundary = m_text.size();
        return m_boundary;
    }

private:
    QStringView m_text;
    Classes &m_classes;
    qsizetype m_position;
    qsizetype m_boundary;
    BreakState m_state;
};

// The nearest position at or before `at` (never inside a surrogate pair)
// where a character begins whatever comes before it: the text's start or a
// sure break.
qsizetype sureBoundaryBefore(QStringView text, qsizetype at, Classes &classes)
{
    if (at <= 0 || at >= text.size())
        return std::clamp<qsizetype>(at, 0, text.size());
    qsizetype i = at;
    CodePoint right = codePointAt(text, i);
    Info rightClass = classes.of(right.value);
    while (i > 0) {
        const CodePoint before = codePointBefore(text, i);
        const Info beforeClass = classes.of(before.value);
        if (BreakState::surelyBreaks(beforeClass, rightClass))
            return i;
        i -= before.units;
        // Before a run of one code point, every pair in it is the same.
        if (before.value == right.value)
            i = runStart(text, i, before);
        right = before;
        rightClass = beforeClass;
    }
    return 0;
}

// Where n code points from `from` on end (the text's end when it has fewer).
qsizetype afterCodePoints(QStringView text, qsizetype from, qsizetype n)
{
    qsizetype i = from;
    for (qsizetype k = 0; k < n && i < text.size(); ++k)
        i += codePointAt(text, i).units;
    return i;
}

qsizetype codePointCount(QStringView text)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); i += codePointAt(text, i).units)
        ++n;
    return n;
}

// Stretches of the text, as positions from and to.
using Range = std::pair<qsizetype, qsizetype>;
using Ranges = std::vector<Range>;

QString joined(QStringView text, const Ranges &ranges)
{
    QString out;
    for (const auto &[start, end] : ranges)
        out.append(text.mid(start, end - start));
    return out;
}

// What comes after a kept character: the text's next code point, the "…"
// that a shortened line ends with (which may join a character that ends in
// a prefix sign), or nothing.
struct Follower {
    QString text;
    bool ellipsis = false;
};

// Whether `kept` stands as one character before what follows it, as the
// rules see it on its own: a second cut of the text it ends up in finds
// the same characters. A "…" may join it when the two hold no more than
// 32 code points.
bool standsAlone(const QString &kept, const Follower &follower, Classes &classes)
{
    const QString both = kept + follower.text;
    Walker walker(both, 0, classes);
    const qsizetype first = walker.next();
    if (first == kept.size())
        return true;
    return follower.ellipsis && first == both.size() && codePointCount(both) <= kLongestCharacter;
}

// What stands of the character from `start` to `end`: its first 32 code
// points, where those stand alone before what follows. Else (a character
// that starts with a long run of prefix signs, a Hangul syllable of long
// runs of jamo, a pictograph sequence cut after a joiner, a flag cut in
// half) fewer of its first code points, or fewer of its first code points
// and its last ones, 32 at most: its last ones taken as the runs of one
// class they make, two code points of each. A second cut then finds the
// same character, and the text after it starts where it did.
Ranges keptOf(QStringView text, qsizetype start, qsizetype end, const Follower &follower, Classes &classes)
{
    std::array<qsizetype, kLongestCharacter + 1> head{};
    head[0] = start;
    qsizetype heads = 0;
    while (heads < kLongestCharacter && head[heads] < end) {
        head[heads + 1] = head[heads] + codePointAt(text, head[heads]).units;
        ++heads;
    }
    if (head[heads] == end && !follower.ellipsis)
        return {{start, end}};
    for (qsizetype k = heads; k >= 1; --k) {
        if (standsAlone(text.mid(start, head[k] - start).toString(), follower, classes))
            return {{start, head[k]}};
    }
    // Its last code points, run by run from its end.
    Ranges tail;
    qsizetype tailPoints = 0;
    qsizetype i = end;
    while (i > head[1] && tailPoints < kLongestCharacter - 1) {
        const CodePoint last = codePointBefore(text, i);
        const Info cls = classes.of(last.value);
        qsizetype runBegin = i - last.units;
        qsizetype kept = runBegin;
        qsizetype keptPoints = 1;
        while (runBegin > head[1]) {
            const CodePoint before = codePointBefore(text, runBegin);
            if (classes.of(before.value) != cls)
                break;
            if (keptPoints < 2) {
                kept -= before.units;
                ++keptPoints;
            }
            runBegin -= before.units;
            if (before.value == last.value)
                runBegin = std::max(head[1], runStart(text, runBegin, before));
        }
        if (tailPoints + keptPoints > kLongestCharacter - 1)
            break;
        tail.insert(tail.begin(), Range{kept, i});
        tailPoints += keptPoints;
        i = runBegin;
        for (qsizetype k = kLongestCharacter - tailPoints; k >= 1; --k) {
            if (head[k] > tail.front().first)
                continue;
            Ranges candidate{{start, head[k]}};
            candidate.insert(candidate.end(), tail.begin(), tail.end());
            if (standsAlone(joined(text, candidate), follower, classes))
                return candidate;
        }
    }
    return {{start, head[heads]}};
}

// What a cut keeps: stretches of the text, each one or more whole
// characters or what stands of a long one.
class Kept {
public:
    explicit Kept(const QString &text) : m_text(text) {}

    void add(const Ranges &ranges) { m_ranges.insert(m_ranges.end(), ranges.begin(), ranges.end()); }

    QString text()
    {
        std::sort(m_ranges.begin(), m_ranges.end());
        Ranges merged;
        for (const Range &range : m_ranges) {
            if (!merged.empty() && merged.back().second == range.first)
                merged.back().second = range.second;
            else
                merged.push_back(range);
        }
        if (merged.size() == 1 && merged.front() == Range{0, m_text.size()})
            return m_text;
        return joined(m_text, merged);
    }

private:
    const QString &m_text;
    Ranges m_ranges;
};

// The text's code point at `at` as what follows a kept character.
Follower codePointFollowing(const QString &text, qsizetype at)
{
    if (at >= text.size())
        return {};
    return {QStringView(text).mid(at, codePointAt(text, at).units).toString()};
}

// The character from `start` to `end` as a cut keeps it: whole, or what
// stands of it when it is long or would run into the "…" after it.
Ranges characterKept(const QString &text, qsizetype start, qsizetype end, const Follower &follower, Classes &classes)
{
    const bool isLong = afterCodePoints(text, start, kLongestCharacter) < end;
    if (!isLong && (!follower.ellipsis || standsAlone(text.mid(start, end - start), follower, classes)))
        return {{start, end}};
    return keptOf(text, start, end, follower, classes);
}

// The first n characters, and whether they are all the text has; the last
// of them followed by "…" when `ellipsisAfter` and the text goes on.
QString left(const QString &text, qsizetype n, bool *whole, bool ellipsisAfter = false)
{
    *whole = text.isEmpty();
    if (n <= 0)
        return QString();
    if (text.size() <= std::min(n, kLongestCharacter)) {
        *whole = true;
        return text;
    }
    Classes classes;
    Kept kept(text);
    Walker walker(text, 0, classes);
    qsizetype at = 0;
    while (n > 0 && at < text.size()) {
        const qsizetype end = walker.next();
        // The last one kept is followed by nothing, or by the "…".
        Follower follower = codePointFollowing(text, end);
        if (n == 1)
            follower = ellipsisAfter && end < text.size() ? Follower{QString(QChar(0x2026)), true} : Follower{};
        kept.add(characterKept(text, at, end, follower, classes));
        --n;
        at = end;
    }
    *whole = at >= text.size();
    return kept.text();
}

} // namespace

qsizetype graphemeCount(QStringView text)
{
    Classes classes;
    Walker walker(text, 0, classes);
    qsizetype n = 0;
    for (qsizetype at = 0; at < text.size(); at = walker.next())
        ++n;
    return n;
}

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
    Classes classes;
    Kept kept(text);
    // Every round ends where a character begins (or at the text's end) and
    // walks from a position where one surely begins, before a stretch of
    // ordinary length, up to there.
    qsizetype end = text.size();
    while (n > 0 && end > 0) {
        qsizetype from = std::max<qsizetype>(0, end - (4 * n + 2 * kLongestCharacter + 2));
        if (from > 0 && text.at(from).isLowSurrogate() && text.at(from - 1).isHighSurrogate())
            --from;
        const qsizetype start = sureBoundaryBefore(text, from, classes);
        // The beginnings of the last n characters before `end`.
        std::deque<qsizetype> begins{start};
        Walker walker(text, start, classes);
        for (qsizetype at = walker.next(); at < end; at = walker.next()) {
            begins.push_back(at);
            if (qsizetype(begins.size()) > n)
                begins.pop_front();
        }
        qsizetype to = end;
        for (auto it = begins.crbegin(); it != begins.crend(); ++it) {
            kept.add(characterKept(text, *it, to, codePointFollowing(text, to), classes));
            --n;
            to = *it;
        }
        end = begins.front();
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
    return left(line, maxChars - 1, &whole, true) + QChar(0x2026);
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
