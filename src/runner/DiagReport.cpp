// The runner's key summary, its Markdown report and the update link.

#include "DiagRunner.h"

#include "common/Redact.h"
#include "common/SecretKeys.h"
#include "common/Text.h"
#include "services/secrets/KeySource.h"
#include "services/secrets/KeyStores.h"

#include <QDateTime>

#include <algorithm>

namespace velk {

namespace {

const QString kSeparator = QStringLiteral(" \u00B7 ");

QString displayForm(const std::optional<QString> &key)
{
    return key ? OpenRouterKeyStore::mask(*key) : QStringLiteral("missing");
}

// A detail as one table cell: bars escaped, every line break (LF, CR or
// CR LF) one blank.
QString tableCell(const QString &detail)
{
    QString cell = detail;
    cell.replace(QLatin1Char('|'), QStringLiteral("\\|"));
    cell.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    cell.replace(QLatin1Char('\r'), QLatin1Char(' '));
    cell.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return cell;
}

// Three backticks, or one more than the longest run of backticks in the
// log, so that no line of the log can close its block early.
QString fenceFor(const QString &log)
{
    qsizetype longest = 0;
    qsizetype run = 0;
    for (QChar c : log) {
        run = (c == QLatin1Char('`')) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return QString(std::max<qsizetype>(3, longest + 1), QLatin1Char('`'));
}

} // namespace

void DiagRunner::refreshKeySummary()
{
    // All three reads first: a read may move a legacy key into the secrets file.
    KeySource &keys = *m_options.services.keys;
    const std::optional<QString> openAI = keys.openAI();
    const std::optional<QString> openRouter = keys.openRouter();
    const std::optional<QString> liveAvatar = keys.heyGen();
    QString summary = QStringLiteral("OpenAI ") + displayForm(openAI) + kSeparator + QStringLiteral("OpenRouter ")
        + displayForm(openRouter) + kSeparator + QStringLiteral("LiveAvatar ") + displayForm(liveAvatar);
    // A secrets file that cannot be read says so in one line.
    if (const QString error = keys.readError(); !error.isEmpty())
        summary += kSeparator + error;
    // Shown in the footer as it is: a key's control characters show as "�".
    setKeySummary(text::withoutControlCharacters(summary));
}

QString DiagRunner::markdownReport() const
{
    // Rows were masked and cleaned when they were written; the report does
    // it again with the keys and proxy passwords held now.
    const QStringList held = m_options.services.keys->heldKeys();
    const QList<secretkeys::ProxyLogin> passwords = KeySource::heldPasswords();
    auto safe = [&](const QString &text) {
        return redactSecrets(secretkeys::maskHeldKeys(text::withoutControlCharacters(text), held, passwords));
    };
    QStringList lines{
        QStringLiteral("# VELK Diags report"),
        QString(),
        QStringLiteral("- Gateway: `") + gatewayBaseURL() + QLatin1Char('`'),
        QStringLiteral("- Keys: ") + safe(m_keySummary),
        QStringLiteral("- Generated: ") + QDateTime::currentDateTimeUtc().toString(Qt::ISODate),
        QString(),
        QStringLiteral("| Check | Status | ms | Detail |"),
        QStringLiteral("|---|---|---:|---|"),
    };
    for (const DiagResult &row : m_results) {
        const QString ms = row.latencyMs ? QString::number(*row.latencyMs) : QStringLiteral("\u2014");
        lines.append(QStringLiteral("| ") + row.id() + QStringLiteral(" | ") + rawValue(row.status)
                     + QStringLiteral(" | ") + ms + QStringLiteral(" | ") + tableCell(safe(row.detail))
                     + QStringLiteral(" |"));
    }
    lines.append(QString());
    for (const DiagResult &row : m_results) {
        if (row.log.isEmpty())
            continue;
        const QString log = safe(row.log);
        const QString fence = fenceFor(log);
        lines << QStringLiteral("## ") + row.id() << fence << log << fence << QString();
    }
    return lines.join(QLatin1Char('\n'));
}

void DiagRunner::openAvailableUpdate()
{
    const QUrl url = m_availableUpdateURL.value_or(m_options.endpoints.downloadsPage());
    if (m_options.openURL)
        m_options.openURL(url);
}

} // namespace velk
