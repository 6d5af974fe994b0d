// Cutting texts to a limit of characters (and code points), and cleaning
// what a service wrote of its control characters.
#include "common/Text.h"

#include <gtest/gtest.h>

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

} // namespace

TEST(Text, CutsKeepTheLimitInCharactersAndCutACharacterOfMoreThan32CodePoints)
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
        // A longer one is cut at a code point, and the text ends there.
        {"a character of 41 code points", accented(40), 3, accented(31), QString(32, kAcute)},
        {"after others", QStringLiteral("xy") + accented(40) + QStringLiteral("z"), 5,
         QStringLiteral("xy") + accented(31), QString(32, kAcute) + QStringLiteral("z")},
        {"even below the limit", accented(40), 100, accented(31), QString(32, kAcute)},
        // Surrogate pairs count once and are never split.
        {"of wide marks", QLatin1Char('a') + repeated(kWideMark, 40) + QLatin1Char('b'), 3,
         QLatin1Char('a') + repeated(kWideMark, 31), repeated(kWideMark, 32) + QLatin1Char('b')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString left = text::graphemeLeft(c.text, c.limit);
        const QString right = text::graphemeRight(c.text, c.limit);
        EXPECT_TRUE(left == c.left) << left.size() << " code units instead of " << c.left.size();
        EXPECT_TRUE(right == c.right) << right.size() << " code units instead of " << c.right.size();
        EXPECT_LE(codePoints(left), 32 * c.limit);
        EXPECT_LE(codePoints(right), 32 * c.limit);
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
        {"one character of four million code points", bind, 160,
         QStringLiteral("ERROR bind: ") + accented(31) + ellipsis},
        {"a character of 41 code points", QStringLiteral("xyz") + accented(40), 160,
         QStringLiteral("xyz") + accented(31) + ellipsis},
        {"limit of one", QStringLiteral("ab"), 1, ellipsis},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString shortened = text::shorten(c.line, c.limit);
        EXPECT_TRUE(shortened == c.expected) << shortened.size() << " code units instead of " << c.expected.size();
        EXPECT_LE(text::graphemeCount(shortened), c.limit);
        EXPECT_LE(codePoints(shortened), 32 * c.limit);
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
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString cleaned = text::withoutControlCharacters(c.text);
        EXPECT_EQ(cleaned.toStdString(), c.expected.toStdString());
        EXPECT_EQ(text::withoutControlCharacters(cleaned), cleaned);
    }
}
