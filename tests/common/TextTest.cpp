// Cutting texts to a limit of characters (and code points), and cleaning
// what a service wrote of its control characters.
#include "common/Text.h"

#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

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

// The characters of the text as a count over all of it sees them.
QStringList charactersOf(const QString &text)
{
    QStringList characters;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype from = 0;
    for (qsizetype to = finder.toNextBoundary(); to != -1; to = finder.toNextBoundary()) {
        characters.append(text.mid(from, to - from));
        from = to;
    }
    return characters;
}

// The characters joined, each of more than 32 code points cut to its first 32.
QString shortened(const QStringList &characters)
{
    QString out;
    for (const QString &character : characters) {
        qsizetype end = 0;
        for (int points = 0; points < 32 && end < character.size(); ++points) {
            const bool pair = character.at(end).isHighSurrogate() && end + 1 < character.size()
                && character.at(end + 1).isLowSurrogate();
            end += pair ? 2 : 1;
        }
        out += character.left(end);
    }
    return out;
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
// grapheme rule into play: marks, joiners, flags, jamo, prefixes, spacing
// marks, controls, lone surrogates, and long runs of them. A cut keeps the
// characters that a count over the whole text sees, each of more than 32
// code points shortened to its first 32, whatever the limit.
TEST(Text, CutsAgreeWithTheCharactersOfTheWholeText)
{
    const QString smile = QString::fromUcs4(U"\U0001F600");
    const QStringList pieces{
        QStringLiteral("a"),
        QStringLiteral(" "),
        QStringLiteral("Z"),
        QStringLiteral("\n"),
        QStringLiteral("\r\n"),
        QStringLiteral("\r"),
        QString(kAcute),
        kWideMark,
        smile,
        QString(QChar(0x200D)),
        QString::fromUcs4(U"\U0001F1E9"),
        QString::fromUcs4(U"\U0001F1EA"),
        QString(QChar(0x1100)),
        QString(QChar(0x1161)),
        QString(QChar(0x11A8)),
        QString(QChar(0xAC00)),
        QString(QChar(0x0600)),
        QString(QChar(0x1B04)),
        QString(QChar(0x0001)),
        QString(QChar(0x4E2D)),
        QString(QChar(0xD800)),
        QString(QChar(0xDC00)),
        QStringLiteral("\u00e9"),
        QString(QChar(0x20E3)),
    };
    std::mt19937 random(57);
    const auto pick = [&random](std::size_t n) { return std::size_t(random() % n); };
    for (int round = 0; round < 300; ++round) {
        QString text;
        const std::size_t length = 1 + pick(120);
        for (std::size_t i = 0; i < length; ++i) {
            const QString &piece = pieces.at(qsizetype(pick(std::size_t(pieces.size()))));
            // Now and then a long run of one piece.
            text += pick(12) == 0 ? piece.repeated(qsizetype(20 + pick(400))) : piece;
        }
        const QStringList characters = charactersOf(text);
        for (const qsizetype limit : {1, 2, 3, 5, 8, 40, 1000}) {
            SCOPED_TRACE(::testing::Message()
                         << "round " << round << ", limit " << limit << ", text " << codePointsOf(text));
            const QString left = text::graphemeLeft(text, limit);
            const QString right = text::graphemeRight(text, limit);
            const QString expectedLeft = shortened(characters.mid(0, limit));
            const QString expectedRight = shortened(characters.mid(std::max<qsizetype>(0, characters.size() - limit)));
            ASSERT_TRUE(left == expectedLeft) << codePointsOf(left) << " instead of " << codePointsOf(expectedLeft);
            ASSERT_TRUE(right == expectedRight) << codePointsOf(right) << " instead of " << codePointsOf(expectedRight);
        }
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
