#include "app/WindowText.h"
#include "app/WindowStyle.h"

#include "velk/BuildInfo.h"

#include <QFontMetricsF>

#include <gtest/gtest.h>

#include <vector>

using namespace velk;

namespace {

QList<DiagResult> rowsWith(const std::vector<DiagStatus> &statuses)
{
    QList<DiagResult> rows;
    int i = 0;
    for (DiagStatus s : statuses)
        rows.append(DiagResult{allChecks().at(i++), s, QString(), QString(), std::nullopt});
    return rows;
}

} // namespace

TEST(WindowText, LatencyIsWholeMillisecondsBelowOneSecondThenTenthsOfSeconds)
{
    const std::vector<std::pair<qint64, QString>> cases{
        {0, QStringLiteral("0 ms")},      {842, QStringLiteral("842 ms")},    {999, QStringLiteral("999 ms")},
        {1000, QStringLiteral("1.0s")},   {1234, QStringLiteral("1.2s")},     {12500, QStringLiteral("12.5s")},
        {59999, QStringLiteral("60.0s")}, {125000, QStringLiteral("125.0s")},
    };
    for (const auto &[ms, text] : cases)
        EXPECT_EQ(formatLatency(ms), text) << ms;
}

TEST(WindowText, RunningAndElapsedTimesKeepOneDecimalBelowTenSeconds)
{
    const std::vector<std::pair<std::optional<double>, QString>> running{
        {std::nullopt, QStringLiteral("running… 0.0s")}, {0.0, QStringLiteral("running… 0.0s")},
        {2.4, QStringLiteral("running… 2.4s")},          {9.96, QStringLiteral("running… 10.0s")},
        {10.0, QStringLiteral("running… 10s")},          {17.2, QStringLiteral("running… 17s")},
    };
    for (const auto &[seconds, text] : running)
        EXPECT_EQ(runningText(seconds), text) << seconds.value_or(-1);

    const std::vector<std::pair<double, QString>> elapsed{
        {0.0, QStringLiteral("0.0s")}, {3.4, QStringLiteral("3.4s")}, {9.96, QStringLiteral("10.0s")},
        {10.0, QStringLiteral("10s")}, {42.3, QStringLiteral("42s")},
    };
    for (const auto &[seconds, text] : elapsed)
        EXPECT_EQ(formatSeconds(seconds), text) << seconds;
}

TEST(WindowText, TrailingTextDependsOnTheStatus)
{
    const DiagCheckID id = DiagCheckID::GatewayHealth;
    EXPECT_EQ(trailingMeta(DiagResult{id, DiagStatus::Pass, {}, {}, 842}, std::nullopt), QStringLiteral("842 ms"));
    EXPECT_EQ(trailingMeta(DiagResult{id, DiagStatus::Fail, {}, {}, 1000}, std::nullopt), QStringLiteral("1.0s"));
    EXPECT_EQ(trailingMeta(DiagResult{id, DiagStatus::Skip, {}, {}, 0}, std::nullopt), QStringLiteral("0 ms"));
    EXPECT_EQ(trailingMeta(DiagResult{id, DiagStatus::Pass, {}, {}, std::nullopt}, std::nullopt), QString());
    EXPECT_EQ(trailingMeta(DiagResult{id, DiagStatus::Idle, {}, {}, 5}, 3.0), QString());
    EXPECT_EQ(trailingMeta(DiagResult{id, DiagStatus::Running, {}, {}, std::nullopt}, 2.4),
              QStringLiteral("running… 2.4s"));
    EXPECT_EQ(trailingMeta(DiagResult{id, DiagStatus::Running, {}, {}, std::nullopt}, std::nullopt),
              QStringLiteral("running… 0.0s"));
}

TEST(WindowText, StatusGlyphsAndTheirColours)
{
    EXPECT_EQ(statusGlyph(DiagStatus::Idle), QStringLiteral("●"));
    EXPECT_EQ(statusGlyph(DiagStatus::Pass), QStringLiteral("✓"));
    EXPECT_EQ(statusGlyph(DiagStatus::Fail), QStringLiteral("✕"));
    EXPECT_EQ(statusGlyph(DiagStatus::Skip), QStringLiteral("–"));
    EXPECT_EQ(statusGlyph(DiagStatus::Running), QString());
    EXPECT_EQ(statusGlyphTone(DiagStatus::Idle), TextTone::Tertiary);
    EXPECT_EQ(statusGlyphTone(DiagStatus::Pass), TextTone::Green);
    EXPECT_EQ(statusGlyphTone(DiagStatus::Fail), TextTone::Red);
    EXPECT_EQ(statusGlyphTone(DiagStatus::Skip), TextTone::Secondary);
}

TEST(WindowText, SectionSummaryTakesTheFirstRuleThatApplies)
{
    using S = DiagStatus;
    // The statuses are owned by each case (a braced list would not outlive
    // the building of the table).
    struct Case {
        std::vector<DiagStatus> rows;
        QString text;
        TextTone tone;
    };
    const std::vector<Case> cases{
        {{S::Idle, S::Idle, S::Idle, S::Idle}, QStringLiteral("4 pending"), TextTone::Secondary},
        {{S::Pass, S::Pass, S::Running, S::Idle}, QStringLiteral("2/4 · running…"), TextTone::Primary},
        {{S::Pass, S::Skip, S::Fail, S::Running}, QStringLiteral("1/4 passed, 1 failed"), TextTone::Red},
        {{S::Pass, S::Pass, S::Pass, S::Fail}, QStringLiteral("3/4 passed, 1 failed"), TextTone::Red},
        {{S::Fail, S::Running}, QStringLiteral("0/2 passed, 1 failed"), TextTone::Red},
        {{S::Pass, S::Pass, S::Pass, S::Skip}, QStringLiteral("3/4 passed · 1 skipped"), TextTone::Secondary},
        {{S::Skip}, QStringLiteral("0/1 passed · 1 skipped"), TextTone::Secondary},
        {{S::Pass, S::Pass, S::Idle, S::Idle}, QStringLiteral("2/4 passed"), TextTone::Secondary},
        {{S::Pass, S::Skip, S::Idle}, QStringLiteral("1/3 passed · 1 skipped"), TextTone::Secondary},
        {{S::Pass, S::Pass, S::Pass, S::Pass}, QStringLiteral("4/4 passed"), TextTone::Green},
        {{S::Pass}, QStringLiteral("1/1 passed"), TextTone::Green},
        {{}, QStringLiteral("0 pending"), TextTone::Green},
    };
    for (const Case &c : cases) {
        const QList<DiagResult> rows = rowsWith(c.rows);
        EXPECT_EQ(sectionSummary(rows), c.text);
        EXPECT_EQ(sectionSummaryTone(rows), c.tone) << c.text.toStdString();
    }
}

TEST(WindowText, SectionTitlesBelongToTheWindow)
{
    QStringList titles;
    for (DiagSection s : allSections())
        titles.append(sectionTitle(s));
    EXPECT_EQ(titles,
              (QStringList{QStringLiteral("Keys & auth"), QStringLiteral("Gateway & database"), QStringLiteral("Voice"),
                           QStringLiteral("LiveAvatar"), QStringLiteral("WebRTC"), QStringLiteral("Teardown")}));
}

TEST(WindowText, VersionLabelShowsAQuestionMarkForAMissingValue)
{
    EXPECT_EQ(versionLabel(QStringLiteral("1.4.0"), QStringLiteral("57")), QStringLiteral("1.4.0 (57)"));
    EXPECT_EQ(versionLabel(QStringLiteral("1.4.0"), QString()), QStringLiteral("1.4.0 (?)"));
    EXPECT_EQ(versionLabel(QString(), QStringLiteral("57")), QStringLiteral("? (57)"));
    EXPECT_EQ(versionLabel(QString(), QString()), QStringLiteral("? (?)"));
    // The running program's label comes from the build.
    EXPECT_EQ(currentVersionLabel(),
              versionLabel(QString::fromUtf8(buildinfo::version), QString::fromUtf8(buildinfo::build)));
    EXPECT_TRUE(currentVersionLabel().startsWith(QString::fromUtf8(buildinfo::version)));
}

TEST(WindowText, TwoLineTextCutsALongErrorOnItsSecondLine)
{
    const QFont font(QStringLiteral("DejaVu Sans"), 8);
    const QFontMetricsF metrics(font);
    EXPECT_EQ(twoLineText(QString(), font, 360), QString());
    EXPECT_EQ(twoLineText(QStringLiteral("Gateway /health: HTTP 503"), font, 360),
              QStringLiteral("Gateway /health: HTTP 503"));

    const QString words = QStringLiteral("OpenAI REST: ") + QStringLiteral("word ").repeated(200);
    const QString noSpaces = QStringLiteral("x").repeated(5000);
    const QString withLineFeeds = QStringLiteral("Token HTTP 500\n") + QStringLiteral("body ").repeated(300);
    for (const QString &text : {words, noSpaces, withLineFeeds}) {
        const QString shown = twoLineText(text, font, 360);
        const QStringList lines = shown.split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 2) << shown.toStdString();
        EXPECT_TRUE(lines[1].endsWith(QStringLiteral("…")));
        for (const QString &line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), 360.5) << line.toStdString();
    }
    // A line feed of its own makes two lines.
    EXPECT_EQ(twoLineText(QStringLiteral("Token HTTP 500\n{}"), font, 360), QStringLiteral("Token HTTP 500\n{}"));
}

TEST(WindowText, LongestWordCountsCharactersBetweenWhiteSpace)
{
    const std::vector<std::pair<QString, qsizetype>> cases{
        {QString(), 0},
        {QStringLiteral("   \n\t"), 0},
        {QStringLiteral("GET /health → 200"), 7},
        {QStringLiteral("a\nbb\r\nccc\tdddd"), 4},
        {QStringLiteral("{\"token\":\"") + QStringLiteral("x").repeated(5000) + QStringLiteral("\"}"), 5012},
        {QString::fromUtf8("a\xC2\xA0"
                           "b"),
         1},
    };
    for (const auto &[text, longest] : cases)
        EXPECT_EQ(longestWord(text), longest) << text.left(40).toStdString();
}

TEST(WindowText, TonesMapToTheirColours)
{
    EXPECT_EQ(toneColor(TextTone::Green), kGreen);
    EXPECT_EQ(toneColor(TextTone::Red), kRed);
    EXPECT_NEAR(toneColor(TextTone::Secondary).alphaF(), 0.5, 0.01);
    EXPECT_LT(toneColor(TextTone::Tertiary).alphaF(), toneColor(TextTone::Secondary).alphaF());
    EXPECT_EQ(toneColor(TextTone::Primary).alpha(), 255);
}
