#include "WindowText.h"

#include "velk/BuildInfo.h"

#include <QFontMetricsF>
#include <QTextLayout>

#include <algorithm>
#include <array>
#include <charconv>

namespace velk {

namespace {

// printf-style "%.Nf" in the C locale, whatever the process locale says.
QString fixed(double value, int decimals)
{
    std::array<char, 64> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed,
                                         decimals);
    if (ec != std::errc())
        return QStringLiteral("?");
    return QString::fromLatin1(buffer.data(), end - buffer.data());
}

} // namespace

QString formatSeconds(double seconds)
{
    if (seconds < 10.0)
        return fixed(seconds, 1) + QLatin1Char('s');
    return fixed(seconds, 0) + QLatin1Char('s');
}

QString formatLatency(qint64 ms)
{
    if (ms >= 1000)
        return fixed(double(ms) / 1000.0, 1) + QLatin1Char('s');
    return QString::number(ms) + QStringLiteral(" ms");
}

QString runningText(std::optional<double> seconds)
{
    return QStringLiteral("running… ") + formatSeconds(seconds.value_or(0.0));
}

QString trailingMeta(const DiagResult &row, std::optional<double> runningSeconds)
{
    switch (row.status) {
    case DiagStatus::Pass:
    case DiagStatus::Fail:
    case DiagStatus::Skip: return row.latencyMs ? formatLatency(*row.latencyMs) : QString();
    case DiagStatus::Running: return runningText(runningSeconds);
    case DiagStatus::Idle: return QString();
    }
    return QString();
}

QString statusGlyph(DiagStatus status)
{
    switch (status) {
    case DiagStatus::Idle: return QStringLiteral("●");
    case DiagStatus::Running: return QString();
    case DiagStatus::Pass: return QStringLiteral("✓");
    case DiagStatus::Fail: return QStringLiteral("✕");
    case DiagStatus::Skip: return QStringLiteral("–");
    }
    return QString();
}

TextTone statusGlyphTone(DiagStatus status)
{
    switch (status) {
    case DiagStatus::Idle: return TextTone::Tertiary;
    case DiagStatus::Running: return TextTone::Primary;
    case DiagStatus::Pass: return TextTone::Green;
    case DiagStatus::Fail: return TextTone::Red;
    case DiagStatus::Skip: return TextTone::Secondary;
    }
    return TextTone::Primary;
}

QString sectionTitle(DiagSection section)
{
    switch (section) {
    case DiagSection::KeysAuth: return QStringLiteral("Keys & auth");
    case DiagSection::GatewayDatabase: return QStringLiteral("Gateway & database");
    case DiagSection::Voice: return QStringLiteral("Voice");
    case DiagSection::LiveAvatar: return QStringLiteral("LiveAvatar");
    case DiagSection::Webrtc: return QStringLiteral("WebRTC");
    case DiagSection::Teardown: return QStringLiteral("Teardown");
    }
    return QString();
}

QString sectionSummary(const QList<DiagResult> &rows)
{
    const auto count = [&rows](auto predicate) { return int(std::count_if(rows.begin(), rows.end(), predicate)); };
    const int n = int(rows.size());
    const int p = count([](const DiagResult &r) { return r.status == DiagStatus::Pass; });
    const int f = count([](const DiagResult &r) { return r.status == DiagStatus::Fail; });
    const int s = count([](const DiagResult &r) { return r.status == DiagStatus::Skip; });
    const int running = count([](const DiagResult &r) { return r.status == DiagStatus::Running; });
    const int idle = count([](const DiagResult &r) { return r.status == DiagStatus::Idle; });

    if (f >= 1)
        return QStringLiteral("%1/%2 passed, %3 failed").arg(p).arg(n).arg(f);
    if (running >= 1)
        return QStringLiteral("%1/%2 · running…").arg(n - idle - running).arg(n);
    if (idle == n)
        return QStringLiteral("%1 pending").arg(n);
    if (p != n && s >= 1)
        return QStringLiteral("%1/%2 passed · %3 skipped").arg(p).arg(n).arg(s);
    return QStringLiteral("%1/%2 passed").arg(p).arg(n);
}

TextTone sectionSummaryTone(const QList<DiagResult> &rows)
{
    const auto any = [&rows](DiagStatus s) {
        return std::any_of(rows.begin(), rows.end(), [s](const DiagResult &r) { return r.status == s; });
    };
    if (any(DiagStatus::Fail))
        return TextTone::Red;
    if (any(DiagStatus::Running))
        return TextTone::Primary;
    if (std::all_of(rows.begin(), rows.end(), [](const DiagResult &r) { return r.status == DiagStatus::Pass; }))
        return TextTone::Green;
    return TextTone::Secondary;
}

QString versionLabel(const QString &version, const QString &build)
{
    const QString v = version.isEmpty() ? QStringLiteral("?") : version;
    const QString b = build.isEmpty() ? QStringLiteral("?") : build;
    return v + QStringLiteral(" (") + b + QLatin1Char(')');
}

QString currentVersionLabel()
{
    return versionLabel(QString::fromUtf8(buildinfo::version), QString::fromUtf8(buildinfo::build));
}

QString twoLineText(const QString &text, const QFont &font, qreal width)
{
    if (text.isEmpty())
        return QString();
    // Line feeds in the text break lines too.
    QString laidOut = text;
    laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);

    QTextLayout layout(laidOut, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QPair<qsizetype, qsizetype>> lines;
    while (lines.size() < 3) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        lines.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();

    // A line ends where the text wrapped: its trailing blank or line feed goes.
    auto lineText = [&text](qsizetype start, qsizetype length) {
        QString piece = text.mid(start, length);
        while (!piece.isEmpty() && (piece.back() == QLatin1Char('\n') || piece.back() == QLatin1Char(' ')))
            piece.chop(1);
        return piece;
    };

    if (lines.size() == 1)
        return text;
    if (lines.size() == 2)
        return lineText(lines[0].first, lines[0].second) + QLatin1Char('\n') + text.mid(lines[1].first);
    QString rest = text.mid(lines[1].first);
    rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return lineText(lines[0].first, lines[0].second) + QLatin1Char('\n')
        + QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
}

qsizetype longestWord(const QString &text)
{
    qsizetype longest = 0;
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace velk
