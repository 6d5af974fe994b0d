#include "Redact.h"

#include "ProxyEnvironment.h"
#include "SecretKeys.h"

#include <QRegularExpression>

#include <algorithm>

namespace velk {

namespace {

struct ScannedString {
    qsizetype end = 0;   // just past the closing quote, or where the text or line ends
    qsizetype chars = 0; // characters the string stands for (an escape counts once)
    bool closed = false; // false when the string was cut off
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

bool isBlankOrBreak(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

// Blanks and line breaks: a value may stand on the line after its key.
qsizetype skipBlanks(const QString &text, qsizetype i)
{
    while (i < text.size() && isBlankOrBreak(text.at(i)))
        ++i;
    return i;
}

// The same inside an escaped string: also escaped blanks ("\n", "\\t", …).
qsizetype skipEscapedBlanks(const QString &text, qsizetype i)
{
    while (i < text.size()) {
        if (isBlankOrBreak(text.at(i))) {
            ++i;
            continue;
        }
        qsizetype run = 0;
        while (i + run < text.size() && text.at(i + run) == QLatin1Char('\\'))
            ++run;
        if (run > 0 && i + run < text.size()
            && (text.at(i + run) == QLatin1Char('n') || text.at(i + run) == QLatin1Char('r')
                || text.at(i + run) == QLatin1Char('t'))) {
            i += run + 1;
            continue;
        }
        return i;
    }
    return i;
}

qsizetype backslashesAt(const QString &text, qsizetype i)
{
    qsizetype run = 0;
    while (i + run < text.size() && text.at(i + run) == QLatin1Char('\\'))
        ++run;
    return run;
}

qsizetype backslashesBefore(const QString &text, qsizetype i)
{
    qsizetype run = 0;
    while (i - 1 - run >= 0 && text.at(i - 1 - run) == QLatin1Char('\\'))
        ++run;
    return run;
}

// True when `run` backslashes and a double quote stand at i.
bool escapedQuoteAt(const QString &text, qsizetype i, qsizetype run)
{
    return backslashesAt(text, i) == run && i + run < text.size() && text.at(i + run) == QLatin1Char('"');
}

// Token values of JSON that is itself inside a JSON string (its quotes
// written \" — or \\\" one level deeper): {"detail":"{\"token\":\"x\"}"}.
QString redactEscapedTokenValues(const QString &text)
{
    static const QRegularExpression alreadyRedacted(QStringLiteral("^<redacted \\d+ chars>$"));
    QString out;
    qsizetype copied = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text.at(i) != QLatin1Char('"')) {
            ++i;
            continue;
        }
        const qsizetype level = backslashesBefore(text, i);
        if (level % 2 == 0) {
            ++i;
            continue;
        }
        // The key: plain characters up to the same escaped quote.
        qsizetype k = i + 1;
        while (k < text.size() && text.at(k) != QLatin1Char('"') && text.at(k) != QLatin1Char('\\')
               && !isBlankOrBreak(text.at(k)))
            ++k;
        const QString key = text.mid(i + 1, k - i - 1);
        if (!escapedQuoteAt(text, k, level) || !key.contains(QLatin1StringView("token"), Qt::CaseInsensitive)) {
            ++i;
            continue;
        }
        qsizetype j = skipEscapedBlanks(text, k + level + 1);
        if (j >= text.size() || text.at(j) != QLatin1Char(':')) {
            ++i;
            continue;
        }
        j = skipEscapedBlanks(text, j + 1);
        if (!escapedQuoteAt(text, j, level)) {
            ++i;
            continue;
        }
        const qsizetype valueStart = j + level + 1;
        qsizetype v = valueStart;
        qsizetype chars = 0;
        qsizetype closingRun = -1;
        while (v < text.size()) {
            const QChar c = text.at(v);
            if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
                break; // cut off
            if (c == QLatin1Char('"'))
                break; // the enclosing string ended: cut off
            if (c == QLatin1Char('\\')) {
                const qsizetype run = backslashesAt(text, v);
                if (v + run < text.size() && text.at(v + run) == QLatin1Char('"') && run != 2 * level + 1) {
                    if (run == level)
                        closingRun = run;
                    break;
                }
                if (v + run >= text.size())
                    break;
                v += run + 1;
                ++chars;
                continue;
            }
            ++v;
            ++chars;
        }
        const QString value = text.mid(valueStart, v - valueStart);
        out.append(QStringView(text).mid(copied, valueStart - copied));
        if (alreadyRedacted.match(value).hasMatch())
            out.append(value);
        else
            out.append(QStringLiteral("<redacted %1 chars>").arg(chars));
        copied = v;
        i = closingRun >= 0 ? v + closingRun + 1 : std::max(v, i + 1);
        out.append(QStringView(text).mid(copied, i - copied));
        copied = i;
    }
    out.append(QStringView(text).mid(copied));
    return out;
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
        // Also written as JSON that escapes "/" (wss:\/\/host\/path?…).
        "([A-Za-z][A-Za-z0-9+.\\-]*:(?://|\\\\/\\\\/)[^\\s/?#\"'<>\\\\`]+(?:[^\\s?#\"'<>\\\\`]|\\\\/)*)"
        "\\?(?:[^\\s\"'<>\\\\`]|\\\\[^\\s\"])*"));
    QString out = text;
    out.replace(url, QStringLiteral("\\1?\u2026"));
    return out;
}

// The password of a URL's user information (a proxy's login, as an HTTP
// library may print it) becomes six bullets, whatever its length.
QString redactUserInfoPasswords(const QString &text)
{
    static const QRegularExpression authority(QStringLiteral(
        // Also written as JSON that escapes "/" (http:\/\/user:…@host).
        "[A-Za-z][A-Za-z0-9+.\\-]*:(?://|\\\\/\\\\/)([^\\s/?#\"'<>\\\\`]+)"));
    const QString bullets(6, QChar(0x2022));
    QString out;
    qsizetype copied = 0;
    for (QRegularExpressionMatchIterator it = authority.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString found = match.captured(1);
        const qsizetype at = found.lastIndexOf(QLatin1Char('@'));
        const qsizetype colon = at < 0 ? -1 : found.left(at).indexOf(QLatin1Char(':'));
        if (colon < 0 || colon + 1 == at || QStringView(found).mid(colon + 1, at - colon - 1) == bullets)
            continue;
        const qsizetype start = match.capturedStart(1) + colon + 1;
        out.append(QStringView(text).mid(copied, start - copied));
        out.append(bullets);
        copied = match.capturedStart(1) + at;
    }
    if (copied == 0)
        return text;
    out.append(QStringView(text).mid(copied));
    return out;
}

} // namespace

QString redactSecrets(const QString &text)
{
    return redactUserInfoPasswords(redactQueries(redactEscapedTokenValues(redactTokenValues(text))));
}

QString redactHeldSecrets(const QString &text, const QStringList &keys)
{
    return redactSecrets(secretkeys::maskHeldKeys(text, keys, heldProxyLogins()));
}

} // namespace velk
