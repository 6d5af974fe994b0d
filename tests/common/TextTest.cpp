// Cutting texts to a limit of characters (and code points), and cleaning
// what a service wrote of its control characters.
#include "common/Text.h"

#include <gtest/gtest.h>

#include <unicode/ubrk.h>
#include <unicode/utypes.h>

#include <iostream>
#include <memory>
#include <random>
#include <string>

using namespace velk;

namespace {

const QChar kAcute(0x0301);

QString repeated(const QString &piece, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// "a" carrying n combining acute accents: one user-perceived character.
QString accented(qsizetype n)
{
    return QLatin1Char('a') + QString(n, kAcute);
}

// U+1D165, a combining mark outside the basic plane (a surrogate pair).
const QString kWideMark = QString::fromUcs4(U"\U0001D165");

qsizetype codePoints(const QString &text)
{
    return text.toUcs4().size();
}

// The text's code points in hexadecimal (a lone surrogate as itself), runs
// of one written once with a count ("301x40"), for messages.
std::string codePointsOf(const QString &text)
{
    std::string out;
    QList<uint> points;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool pair = text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        points.append(pair ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1)) : text.at(i).unicode());
        i += pair ? 1 : 0;
    }
    for (qsizetype i = 0; i < points.size();) {
        qsizetype run = 1;
        while (i + run < points.size() && points.at(i + run) == points.at(i))
            ++run;
        out += (out.empty() ? "" : " ") + QString::number(points.at(i), 16).toStdString();
        if (run > 1)
            out += "x" + std::to_string(run);
        i += run;
    }
    return "[" + out + "]";
}

// The characters of the text as ICU's character break iterator sees them
// over all of it.
QStringList charactersOf(const QString &text)
{
    QStringList characters;
    UErrorCode status = U_ZERO_ERROR;
    static const std::unique_ptr<UBreakIterator, void (*)(UBreakIterator *)> breaks(ubrk_open(UBRK_CHARACTER, "",
                                                                                              nullptr, 0, &status),
                                                                                    ubrk_close);
    ubrk_setText(breaks.get(), reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    qsizetype from = 0;
    for (int32_t to = ubrk_next(breaks.get()); U_SUCCESS(status) && to != UBRK_DONE; to = ubrk_next(breaks.get())) {
        characters.append(text.mid(from, to - from));
        from = to;
    }
    return characters;
}

// The first 32 code points of a character.
QString first32(const QString &character)
{
    qsizetype end = 0;
    for (int points = 0; points < 32 && end < character.size(); ++points) {
        const bool pair = character.at(end).isHighSurrogate() && end + 1 < character.size()
            && character.at(end + 1).isLowSurrogate();
        end += pair ? 2 : 1;
    }
    return character.left(end);
}

// Whether `kept` holds code points of `character` in their order, its first
// one first.
bool isDrawnFrom(const QString &kept, const QString &character)
{
    const QList<uint> from = character.toUcs4();
    const QList<uint> points = kept.toUcs4();
    if (points.isEmpty() || from.isEmpty() || points.first() != from.first())
        return false;
    qsizetype i = 0;
    for (const uint point : points) {
        while (i < from.size() && from.at(i) != point)
            ++i;
        if (i == from.size())
            return false;
        ++i;
    }
    return true;
}

// Checks a cut against the characters of the whole text: the cut, split
// by ICU, holds the same characters in the same places, each of 32 code
// points or fewer whole, each longer one as its first 32 code points when
// those stand as one character before what follows them in the cut, else
// as at most 32 of its code points that stand so, its first one first.
// `ellipsis` says whether the cut ends in a "…" of its own.
::testing::AssertionResult keepsTheCharacters(const QString &cut, const QStringList &expected, bool ellipsis)
{
    const QStringList got = charactersOf(cut);
    const qsizetype shown = expected.size();
    // A character that ends in a prefix sign may take the "…" in.
    const bool joined = ellipsis && got.size() == shown && got.last().endsWith(QChar(0x2026));
    if (got.size() != shown + (ellipsis && !joined ? 1 : 0))
        return ::testing::AssertionFailure() << got.size() << " characters instead of " << shown;
    for (qsizetype i = 0; i < shown; ++i) {
        QString kept = got.at(i);
        if (joined && i == shown - 1)
            kept.chop(1);
        const QString &original = expected.at(i);
        if (kept.toUcs4().size() > 32 || (joined && i == shown - 1 && kept.toUcs4().size() > 31))
            return ::testing::AssertionFailure()
                << "character " << i << " of " << kept.toUcs4().size() << " code points";
        const QString plain = original.toUcs4().size() > 32 ? first32(original) : original;
        QString after = i + 1 < got.size() ? got.at(i + 1) : QString();
        if (joined && i == shown - 1)
            after = QString(QChar(0x2026));
        // Before the "…", 31 code points that it joins are one character too.
        const bool last = joined && i == shown - 1;
        const QString plainThen = charactersOf(plain + after).value(0);
        const bool plainStands = plainThen == plain
            || (last && plainThen == plain + after && plain.toUcs4().size() <= 31);
        if (plainStands) {
            if (kept != plain)
                return ::testing::AssertionFailure()
                    << "character " << i << " kept as " << codePointsOf(kept) << " instead of " << codePointsOf(plain);
        } else if (!isDrawnFrom(kept, original)) {
            return ::testing::AssertionFailure() << "character " << i << " kept as " << codePointsOf(kept)
                                                 << ", not drawn from " << codePointsOf(original);
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(Text, CutsCountCharactersAndShortenOnlyACharacterOfMoreThan32CodePoints)
{
    const QString flag = QString::fromUcs4(U"\U0001F1E9\U0001F1EA");
    const QString smile = QString::fromUcs4(U"\U0001F600");
    const struct {
        const char *name;
        QString text;
        qsizetype limit;
        QString left;
        QString right;
    } cases[] = {
        {"empty", QString(), 3, QString(), QString()},
        {"shorter", QStringLiteral("abc"), 5, QStringLiteral("abc"), QStringLiteral("abc")},
        {"plain", QStringLiteral("abcdef"), 2, QStringLiteral("ab"), QStringLiteral("ef")},
        {"none", QStringLiteral("abc"), 0, QString(), QString()},
        // Counted in user-perceived characters.
        {"decomposed letters", repeated(accented(1), 10), 5, repeated(accented(1), 5), repeated(accented(1), 5)},
        {"wide characters", repeated(smile, 10), 4, repeated(smile, 4), repeated(smile, 4)},
        {"flags", repeated(flag, 6), 5, repeated(flag, 5), repeated(flag, 5)},
        // Regional indicators pair up from the start of their run, also
        // when the run begins far before what is kept.
        {"a run of flags one indicator off", QString::fromUcs4(U"\U0001F1E9") + repeated(flag, 100), 1,
         QString::fromUcs4(U"\U0001F1E9\U0001F1E9"), QString::fromUcs4(U"\U0001F1EA")},
        {"a character of 32 code points", accented(31) + QStringLiteral("z"), 2, accented(31) + QStringLiteral("z"),
         accented(31) + QStringLiteral("z")},
        // A longer one keeps its first 32 code points where it stands and
        // counts as one character; every other character is kept.
        {"a character of 41 code points", accented(40), 3, accented(31), accented(31)},
        {"even below the limit", accented(40), 100, accented(31), accented(31)},
        {"at the start", accented(40) + QStringLiteral("bcd"), 3, accented(31) + QStringLiteral("bc"),
         QStringLiteral("bcd")},
        {"at the start, all of it", accented(40) + QStringLiteral("bcd"), 4, accented(31) + QStringLiteral("bcd"),
         accented(31) + QStringLiteral("bcd")},
        {"in the middle", QStringLiteral("xy") + accented(40) + QStringLiteral("z"), 5,
         QStringLiteral("xy") + accented(31) + QStringLiteral("z"),
         QStringLiteral("xy") + accented(31) + QStringLiteral("z")},
        {"in the middle, cut on both sides", QStringLiteral("xy") + accented(40) + QStringLiteral("zw"), 3,
         QStringLiteral("xy") + accented(31), accented(31) + QStringLiteral("zw")},
        {"at the end", QStringLiteral("abc") + accented(40), 2, QStringLiteral("ab"),
         QStringLiteral("c") + accented(31)},
        {"several", QStringLiteral("x") + accented(40) + QStringLiteral("y") + accented(50) + QStringLiteral("z"), 5,
         QStringLiteral("x") + accented(31) + QStringLiteral("y") + accented(31) + QStringLiteral("z"),
         QStringLiteral("x") + accented(31) + QStringLiteral("y") + accented(31) + QStringLiteral("z")},
        {"several, cut", QStringLiteral("x") + accented(40) + QStringLiteral("y") + accented(50) + QStringLiteral("z"),
         2, QStringLiteral("x") + accented(31), accented(31) + QStringLiteral("z")},
        {"side by side", accented(40) + accented(33) + accented(2000), 2, accented(31) + accented(31),
         accented(31) + accented(31)},
        // Longer than what a cut first looks at.
        {"far longer than the limit", QStringLiteral("ab") + accented(5000) + QStringLiteral("cd"), 4,
         QStringLiteral("ab") + accented(31) + QStringLiteral("c"),
         QStringLiteral("b") + accented(31) + QStringLiteral("cd")},
        // Surrogate pairs count once and are never split.
        {"of wide marks", QLatin1Char('a') + repeated(kWideMark, 40) + QLatin1Char('b'), 3,
         QLatin1Char('a') + repeated(kWideMark, 31) + QLatin1Char('b'),
         QLatin1Char('a') + repeated(kWideMark, 31) + QLatin1Char('b')},
        {"a wide letter under marks", QStringLiteral("x") + smile + QString(40, kAcute) + QStringLiteral("y"), 2,
         QStringLiteral("x") + smile + QString(31, kAcute), smile + QString(31, kAcute) + QStringLiteral("y")},
        {"a flag under marks", flag + QString(40, kAcute) + flag, 2, flag + QString(30, kAcute) + flag,
         flag + QString(30, kAcute) + flag},
        // Characters that are long without combining marks.
        {"conjoining jamo", QStringLiteral("x") + QString(300, QChar(0x1100)) + QStringLiteral("y"), 2,
         QStringLiteral("x") + QString(32, QChar(0x1100)), QString(32, QChar(0x1100)) + QStringLiteral("y")},
        {"an emoji sequence joined after its marks",
         QStringLiteral("x") + smile + QString(300, kAcute) + QChar(0x200D) + smile + QStringLiteral("y"), 2,
         QStringLiteral("x") + smile + QString(31, kAcute), smile + QString(31, kAcute) + QStringLiteral("y")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString left = text::graphemeLeft(c.text, c.limit);
        const QString right = text::graphemeRight(c.text, c.limit);
        EXPECT_TRUE(left == c.left) << codePointsOf(left) << " instead of " << codePointsOf(c.left);
        EXPECT_TRUE(right == c.right) << codePointsOf(right) << " instead of " << codePointsOf(c.right);
        EXPECT_LE(codePoints(left), 32 * c.limit);
        EXPECT_LE(codePoints(right), 32 * c.limit);
    }
}

// Texts made at random (the same every run) of pieces that each bring a
// grapheme rule into play: marks of every plane (tags among them), prefix
// signs, spacing marks, joiners and emoji sequences, flags, Hangul jamo and
// syllables, Indic and Thai, controls, lone surrogates, and long runs of
// them. Counts and cuts agree with ICU's character break iterator over the
// whole text, and a cut cut again comes back as it is.
struct RandomTexts {
    static constexpr int kTexts = 600;
    static constexpr std::size_t kMostPieces = 120;

    static QStringList pieces()
    {
        QStringList pieces{
            QStringLiteral("a"),
            QStringLiteral(" "),
            QStringLiteral("Z"),
            QStringLiteral("1"),
            QStringLiteral("\n"),
            QStringLiteral("\r\n"),
            QStringLiteral("\r"),
            QString(QChar(0x0001)),
            QString(kAcute),
            kWideMark,
            QString(QChar(0x20E3)),
            QString::fromUcs4(U"\U000E0061"),
            QString::fromUcs4(U"\U000E007F"), // tags
            QString::fromUcs4(U"\U0001F3FB"), // an emoji modifier
            QString(QChar(0x0600)),
            QString::fromUcs4(U"\U000110BD"), // prefix signs
            QString(QChar(0x0903)),
            QString(QChar(0x1B04)), // spacing marks
            QString(QChar(0x200D)),
            QString::fromUcs4(U"\U0001F600"),
            QString::fromUcs4(U"\U0001F469"),
            QString(QChar(0x2764)),
            QString::fromUcs4(U"\U0001F469\u200D\U0001F469\u200D\U0001F467"),
            QString::fromUcs4(U"\U0001F1E9"),
            QString::fromUcs4(U"\U0001F1EA"),
            QString(QChar(0x1100)),
            QString(QChar(0x1161)),
            QString(QChar(0x11A8)),
            QString(QChar(0xAC00)),
            QString(QChar(0xAC01)),
            QString(QChar(0x0915)),
            QString(QChar(0x094D)),
            QString(QChar(0x0937)),
            QString(QChar(0x0D15)),
            QString(QChar(0x0D4D)), // Indic: letters, viramas
            QString(QChar(0x0E01)),
            QString(QChar(0x0E33)),
            QString(QChar(0x0E31)),
            QString(QChar(0x0E40)), // Thai
            QString(QChar(0x4E2D)),
            QStringLiteral("\u00e9"),
            QString(QChar(0xD800)),
            QString(QChar(0xDC00)), // lone surrogates
        };
        return pieces;
    }

    // The text of the given round: pieces, now and then a long run of one,
    // and a tag of U+E0020 to U+E007F chosen at random.
    static QString text(std::mt19937 &random)
    {
        static const QStringList all = pieces();
        const auto pick = [&random](std::size_t n) { return std::size_t(random() % n); };
        QString text;
        const std::size_t length = 1 + pick(kMostPieces);
        for (std::size_t i = 0; i < length; ++i) {
            QString piece = all.at(qsizetype(pick(std::size_t(all.size()))));
            if (pick(16) == 0)
                piece = QString::fromUcs4(std::u32string(1, char32_t(0xE0020 + pick(0x60))).data(), 1);
            text += pick(10) == 0 ? piece.repeated(qsizetype(20 + pick(400))) : piece;
        }
        return text;
    }
};

constexpr qsizetype kLimits[] = {1, 2, 3, 5, 8, 40, 160, 1000};

TEST(Text, CountsAndCutsAgreeWithICUOverTheWholeText)
{
    std::mt19937 random(57);
    qsizetype longest = 0;
    qsizetype longCharacters = 0;
    for (int round = 0; round < RandomTexts::kTexts; ++round) {
        const QString text = RandomTexts::text(random);
        longest = std::max(longest, text.size());
        const QStringList characters = charactersOf(text);
        for (const QString &character : characters)
            longCharacters += character.toUcs4().size() > 32 ? 1 : 0;
        SCOPED_TRACE(::testing::Message() << "round " << round << ", text " << codePointsOf(text));
        ASSERT_EQ(text::graphemeCount(text), characters.size());
        for (const qsizetype limit : kLimits) {
            SCOPED_TRACE(::testing::Message() << "limit " << limit);
            const QString left = text::graphemeLeft(text, limit);
            const QString right = text::graphemeRight(text, limit);
            const qsizetype kept = std::min(limit, characters.size());
            ASSERT_TRUE(keepsTheCharacters(left, characters.mid(0, kept), false)) << codePointsOf(left);
            ASSERT_TRUE(keepsTheCharacters(right, characters.mid(characters.size() - kept), false))
                << codePointsOf(right);
            ASSERT_EQ(text::graphemeCount(left), kept);
            ASSERT_EQ(text::graphemeCount(right), kept);
        }
    }
    std::cout << RandomTexts::kTexts << " texts of up to " << longest << " code units, " << longCharacters
              << " characters of more than 32 code points, " << std::size(kLimits) << " limits\n";
}

TEST(Text, AShortenedTextComesBackAsItIsFromASecondCut)
{
    std::mt19937 random(57);
    for (int round = 0; round < RandomTexts::kTexts; ++round) {
        const QString text = RandomTexts::text(random);
        const QStringList characters = charactersOf(text);
        SCOPED_TRACE(::testing::Message() << "round " << round << ", text " << codePointsOf(text));
        for (const qsizetype limit : kLimits) {
            SCOPED_TRACE(::testing::Message() << "limit " << limit);
            const QString once = text::shorten(text, limit);
            const QString twice = text::shorten(once, limit);
            ASSERT_TRUE(twice == once) << codePointsOf(twice) << " after " << codePointsOf(once);
            const bool cut = characters.size() > limit;
            ASSERT_TRUE(keepsTheCharacters(once, characters.mid(0, cut ? limit - 1 : limit), cut))
                << codePointsOf(once);
            ASSERT_LE(text::graphemeCount(once), limit);
            // A row's way: the last characters of a tail, then shortened.
            const QString tail = text::graphemeRight(text, limit);
            ASSERT_TRUE(text::graphemeRight(tail, limit) == tail) << codePointsOf(tail);
            const QString left = text::graphemeLeft(text, limit);
            ASSERT_TRUE(text::graphemeLeft(left, limit) == left) << codePointsOf(left);
            const QString row = text::shorten(tail, limit);
            ASSERT_TRUE(text::shorten(row, limit) == row) << codePointsOf(row);
        }
    }
}

// Texts that a cut counted otherwise than a count, or that lost what
// followed a long character, at once or at a second cut.
TEST(Text, ALongCharacterLosesNothingAroundItAndCountsAgree)
{
    const QString tag = QString::fromUcs4(U"\U000E0061");
    const QString prefix(QChar(0x0600));
    const QString ellipsis(QChar(0x2026));
    const struct {
        const char *name;
        QString text;
        qsizetype limit;
        // What shorten() gives, and what a row shows: the last 16384
        // characters of a service's output, shortened.
        QString shortened;
    } cases[] = {
        {"tags outside the basic plane",
         QStringLiteral("ERROR x") + tag.repeated(400) + QStringLiteral("aaaa bind failed"), 160,
         QStringLiteral("ERROR x") + tag.repeated(31) + QStringLiteral("aaaa bind failed")},
        {"tags, two characters", tag.repeated(40) + QStringLiteral("a"), 2, tag.repeated(32) + QStringLiteral("a")},
        // The 41 prefix signs and "1" are one character: it keeps 31 of
        // them and its "1", which a second cut finds as they were.
        {"prefix signs before digits", QStringLiteral("ERROR ") + prefix.repeated(41) + QStringLiteral("123456 after"),
         160, QStringLiteral("ERROR ") + prefix.repeated(31) + QStringLiteral("123456 after")},
        {"prefix signs before a word", prefix.repeated(50) + QStringLiteral("x after-prepend"), 160,
         prefix.repeated(31) + QStringLiteral("x after-prepend")},
        {"prefix signs before the cut", QStringLiteral("ab") + prefix.repeated(40) + QStringLiteral("\ncd"), 4,
         QStringLiteral("ab") + prefix.repeated(31) + ellipsis},
        {"viramas", QString(40, QChar(0x094D)) + QStringLiteral("ab"), 160,
         QString(32, QChar(0x094D)) + QStringLiteral("ab")},
        {"a spacing mark", QStringLiteral("x") + QString(40, QChar(0x0903)) + QStringLiteral("ab"), 160,
         QStringLiteral("x") + QString(31, QChar(0x0903)) + QStringLiteral("ab")},
        // ICU joins the consonants on both sides of the viramas.
        {"Malayalam viramas", QString::fromUtf8("\u0d15") + QString(40, QChar(0x0D4D)) + QString::fromUtf8("\u0d15b"),
         160, QString::fromUtf8("\u0d15") + QString(31, QChar(0x0D4D)) + QStringLiteral("b")},
        {"accents before Thai", QString(70, kAcute) + QString::fromUtf8(" \u0e01"), 160,
         QString(32, kAcute) + QString::fromUtf8(" \u0e01")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList characters = charactersOf(c.text);
        EXPECT_EQ(text::graphemeCount(c.text), characters.size());
        for (qsizetype n = 1; n <= characters.size() + 1; ++n) {
            const QString left = text::graphemeLeft(c.text, n);
            const QString right = text::graphemeRight(c.text, n);
            EXPECT_EQ(charactersOf(left).size(), std::min(n, characters.size())) << n << " " << codePointsOf(left);
            EXPECT_EQ(charactersOf(right).size(), std::min(n, characters.size())) << n << " " << codePointsOf(right);
        }
        const QString once = text::shorten(c.text, c.limit);
        const QString row = text::shorten(text::graphemeRight(c.text, 16384), c.limit);
        EXPECT_TRUE(once == c.shortened) << codePointsOf(once) << " instead of " << codePointsOf(c.shortened);
        EXPECT_TRUE(row == c.shortened) << codePointsOf(row) << " instead of " << codePointsOf(c.shortened);
        EXPECT_TRUE(text::shorten(once, c.limit) == once) << codePointsOf(text::shorten(once, c.limit));
    }
}

TEST(Text, AShortenedLineHoldsNoCharacterOfMoreThan32CodePoints)
{
    const QString ellipsis(QChar(0x2026));
    // "ERROR bind: a" and four million accents: one character, 8 MB.
    const QString bind = QStringLiteral("ERROR bind: ") + accented(4'000'000);
    const struct {
        const char *name;
        QString line;
        qsizetype limit;
        QString expected;
    } cases[] = {
        {"160 characters", QString(160, QLatin1Char('x')), 160, QString(160, QLatin1Char('x'))},
        {"161 characters", QString(161, QLatin1Char('x')), 160, QString(159, QLatin1Char('x')) + ellipsis},
        {"160 decomposed letters", repeated(accented(1), 160), 160, repeated(accented(1), 160)},
        {"161 decomposed letters", repeated(accented(1), 161), 160, repeated(accented(1), 159) + ellipsis},
        // A long character is shortened where it stands and counts once:
        // the line is cut only when it holds more characters than the limit.
        {"one character of four million code points", bind, 160, QStringLiteral("ERROR bind: ") + accented(31)},
        {"a character of 41 code points", QStringLiteral("xyz") + accented(40), 160,
         QStringLiteral("xyz") + accented(31)},
        {"words around one", QStringLiteral("ERROR bind: port busy ") + accented(40) + QStringLiteral(" end"), 160,
         QStringLiteral("ERROR bind: port busy ") + accented(31) + QStringLiteral(" end")},
        {"160 characters, one of them long", accented(40) + QString(159, QLatin1Char('x')), 160,
         accented(31) + QString(159, QLatin1Char('x'))},
        {"161 characters, one of them long", accented(40) + QString(160, QLatin1Char('x')), 160,
         accented(31) + QString(158, QLatin1Char('x')) + ellipsis},
        {"161 characters, the last long", QString(160, QLatin1Char('x')) + accented(40), 160,
         QString(159, QLatin1Char('x')) + ellipsis},
        {"limit of one", QStringLiteral("ab"), 1, ellipsis},
        {"limit of one, one long character", accented(40), 1, accented(31)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString shortenedLine = text::shorten(c.line, c.limit);
        EXPECT_TRUE(shortenedLine == c.expected)
            << codePointsOf(shortenedLine) << " instead of " << codePointsOf(c.expected);
        EXPECT_LE(text::graphemeCount(shortenedLine), c.limit);
        EXPECT_LE(codePoints(shortenedLine), 32 * c.limit);
    }
}

TEST(Text, ControlCharactersNeverStayAsTheyAre)
{
    const QString bad(QChar(0xFFFD));
    const struct {
        const char *name;
        QString text;
        QString expected;
    } cases[] = {
        {"plain", QStringLiteral("ERROR bind: address in use"), QStringLiteral("ERROR bind: address in use")},
        {"other scripts", QString::fromUtf8("é€ 😀 \u2028 ü"), QString::fromUtf8("é€ 😀 \u2028 ü")},
        {"tab and line feed", QStringLiteral("a\tb\nc"), QStringLiteral("a\tb\nc")},
        {"line ends", QStringLiteral("a\r\nb\rc\r"), QStringLiteral("a\r\nb\rc\r")},
        {"colours", QStringLiteral("\x1b[31mERROR\x1b[0m bind \x1b[1;4;38;5;196mred\x1b[m"),
         QStringLiteral("ERROR bind red")},
        {"cursor moves", QStringLiteral("\x1b[2K\x1b[1Gline \x1b[?25lhidden"), QStringLiteral("line hidden")},
        {"title",
         QStringLiteral("\x1b]0;window title\x07"
                        "after"),
         QStringLiteral("after")},
        {"link", QStringLiteral("\x1b]8;;http://x.example/\x1b\\link\x1b]8;;\x1b\\ end"), QStringLiteral("link end")},
        {"title cut off at the line end", QStringLiteral("\x1b]2;title\nnext"), QStringLiteral("\nnext")},
        {"charset and keypad", QStringLiteral("\x1b(Bx\x1b=y"), QStringLiteral("xy")},
        {"sequence cut off", QStringLiteral("x\x1b[31"), QStringLiteral("x")},
        {"escape at the end", QStringLiteral("x\x1b"), QStringLiteral("x")},
        {"bell, vertical tab, form feed",
         QStringLiteral("a\x07"
                        "b\x0b"
                        "c\x0c"
                        "d"),
         QStringLiteral("a") + bad + QStringLiteral("b") + bad + QStringLiteral("c") + bad + QStringLiteral("d")},
        {"NUL", QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QStringLiteral("a") + bad + QStringLiteral("b")},
        {"DEL and C1", QStringLiteral("a\x7f") + QChar(0x85) + QChar(0x9b) + QStringLiteral("31m"),
         QStringLiteral("a") + bad + bad + bad + QStringLiteral("31m")},
        // Embeddings, overrides and isolates would turn the text around them
        // (a table's bars included) where it is shown.
        {"an override around a bar", QStringLiteral("ERROR \u202Eowt | eno\u202C tail \u2066iso\u2069 done"),
         QStringLiteral("ERROR ") + bad + QStringLiteral("owt | eno") + bad + QStringLiteral(" tail ") + bad
             + QStringLiteral("iso") + bad + QStringLiteral(" done")},
        {"every embedding, override and isolate",
         QStringLiteral("a\u202Ab\u202Bc\u202Cd\u202De\u202Ef\u2066g\u2067h\u2068i\u2069j"),
         QStringLiteral("a") + bad + QStringLiteral("b") + bad + QStringLiteral("c") + bad + QStringLiteral("d") + bad
             + QStringLiteral("e") + bad + QStringLiteral("f") + bad + QStringLiteral("g") + bad + QStringLiteral("h")
             + bad + QStringLiteral("i") + bad + QStringLiteral("j")},
        {"the characters beside them", QStringLiteral("\u2029\u202F\u2065\u206A\u200E\u200F"),
         QStringLiteral("\u2029\u202F\u2065\u206A\u200E\u200F")},
        {"beside an escape sequence", QStringLiteral("\x1b[31m\u202Ex\x1b[0m"), bad + QStringLiteral("x")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString cleaned = text::withoutControlCharacters(c.text);
        EXPECT_EQ(cleaned.toStdString(), c.expected.toStdString());
        EXPECT_EQ(text::withoutControlCharacters(cleaned), cleaned);
    }
}
