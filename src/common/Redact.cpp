#include "Redact.h"

#include <QRegularExpression>

#include <algorithm>

namespace velk {

namespace {

struct ScannedString {
    qsizetype end = 0;     // just past the closing quote, or where the text or line ends
    qsizetype chars = 0;   // characters the string stands for (an escape counts once)
    bool closed = false;   // false when the string was cut off
};

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// Scans one JSON string starting just after its opening quote.
ScannedString scanString(const QString &text, qsizetype i)
{
    ScannedString s;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"')) {
            s.closed = true;
            s.end = i + 1;
            return s;
        }
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            break; // a JSON string never spans lines: the value was cut off
        if (c == QLatin1Char('\\') && i + 1 < text.size() && text.at(i + 1) != QLatin1Char('\n')
            && text.at(i + 1) != QLatin1Char('\r')) {
            const bool unicode = text.at(i + 1) == QLatin1Char('u');
            i += 2;
            for (int k = 0; unicode && k < 4 && i < text.size() && isHexDigit(text.at(i)); ++k)
                ++i;
        } else {
            ++i;
        }
        ++s.chars;
    }
    s.end = std::min(i, text.size());
    return s;
}

qsizetype skipBlanks(const QString &text, qsizetype i)
{
    while (i < text.size() && (text.at(i) == QLatin1Char(' ') || text.at(i) == QLatin1Char('\t')))
        ++i;
    return i;
}

QString redactTokenValues(const QString &text)
{
    static const QRegularExpression alreadyRedacted(QStringLiteral("^<redacted \\d+ chars>$"));
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('"')) {
            out.append(c);
            ++i;
            continue;
        }
        const ScannedString keyString = scanString(text, i + 1);
        out.append(QStringView(text).mid(i, keyString.end - i));
        const QString key = text.mid(i + 1, keyString.end - i - 1 - (keyString.closed ? 1 : 0));
        i = keyString.end;
        if (!key.contains(QLatin1StringView("token"), Qt::CaseInsensitive))
            continue;
        qsizetype j = skipBlanks(text, i);
        if (j >= text.size() || text.at(j) != QLatin1Char(':'))
            continue; // a string, not a key
        j = skipBlanks(text, j + 1);
        if (j >= text.size() || text.at(j) != QLatin1Char('"'))
            continue; // not a string value
        const ScannedString valueString = scanString(text, j + 1);
        const QString value = text.mid(j + 1, valueString.end - j - 1 - (valueString.closed ? 1 : 0));
        out.append(QStringView(text).mid(i, j + 1 - i));
        if (alreadyRedacted.match(value).hasMatch())
            out.append(value);
        else
            out.append(QStringLiteral("<redacted %1 chars>").arg(valueString.chars));
        if (valueString.closed)
            out.append(QLatin1Char('"'));
        i = valueString.end;
    }
    return out;
}

QString redactQueries(const QString &text)
{
    static const QRegularExpression url(QStringLiteral(
        "([A-Za-z][A-Za-z0-9+.\\-]*://[^\\s/?#\"'<>\\\\`]+[^\\s?#\"'<>\\\\`]*)\\?[^\\s\"'<>\\\\`]*"));
    QString out = text;
    out.replace(url, QStringLiteral("\\1?\u2026"));
    return out;
}

} // namespace

QString redactSecrets(const QString &text)
{
    return redactQueries(redactTokenValues(text));
}

} // namespace velk
