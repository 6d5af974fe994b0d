#include "KeyAndCloudBodies.h"

#include "Health.h"
#include "Outcomes.h"

#include "probes/ProbeService.h"
#include "services/gateway/GatewaySupervisor.h"
#include "services/secrets/KeySource.h"
#include "services/secrets/KeyStores.h"

#include <QStringList>

namespace velk::bodies {

namespace {

const QString kSeparator = QStringLiteral(" \u00B7 ");

QString masked(const std::optional<QString> &key)
{
    return key ? OpenRouterKeyStore::mask(*key) : QStringLiteral("missing");
}

QString keysBaseText(bool openAI, bool openRouter)
{
    if (openAI && openRouter)
        return QStringLiteral("Both OpenAI and OpenRouter present");
    if (openAI)
        return QStringLiteral("OpenAI present; OpenRouter missing");
    if (openRouter)
        return QStringLiteral("OpenRouter present; OpenAI missing");
    return QStringLiteral("No keys in Application Support .env");
}

std::optional<QString> nonEmpty(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

} // namespace

QCoro::Task<CheckOutcome> updateHost(CheckContext context)
{
    const QString runningVersion = context.appVersion.version.isEmpty() ? QStringLiteral("?")
                                                                        : context.appVersion.version;
    const QString runningBuild = context.appVersion.build;
    const QString runningLabel = AppUpdateService::displayLabel(runningVersion, nonEmpty(runningBuild));
    const QString host = context.endpoints.downloadHost();

    std::optional<LatestRelease> release;
    std::optional<QString> failure;
    QString rejectedIssuer;
    try {
        release = co_await context.updates.fetchLatestRelease(context.token);
    } catch (const CancelledError &) {
        throw;
    } catch (const UpdateError &e) {
        failure = QString::fromUtf8(e.what());
        rejectedIssuer = e.certificateIssuer();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure) {
        QString log = QStringLiteral("running=") + runningLabel;
        if (!rejectedIssuer.isEmpty())
            log += QStringLiteral("\ncertificate issuer: ") + rejectedIssuer;
        co_return CheckOutcome{DiagStatus::Fail, *failure, log};
    }

    const QString latestLabel = AppUpdateService::displayLabel(release->version, release->build);
    const QString log = QStringList{QStringLiteral("running=") + runningLabel, host + QLatin1Char('=') + latestLabel,
                                    QStringLiteral("dmg=") + release->dmgURL.toString(QUrl::FullyEncoded),
                                    QStringLiteral("tag=") + release->tag}
                            .join(QLatin1Char('\n'));

    if (AppUpdateService::isNewer(*release, runningVersion, runningBuild)) {
        context.runner.setAvailableUpdate(latestLabel, release->htmlURL.value_or(context.endpoints.downloadsPage()));
        co_return CheckOutcome{DiagStatus::Pass,
                               QStringLiteral("Update available on ") + host + QStringLiteral(": ") + latestLabel
                                   + QStringLiteral(" (running ") + runningLabel + QLatin1Char(')'),
                               log};
    }
    context.runner.setAvailableUpdate(std::nullopt, std::nullopt);
    co_return CheckOutcome{DiagStatus::Pass,
                           QStringLiteral("Up to date with ") + host + QStringLiteral(" (") + latestLabel
                               + QLatin1Char(')'),
                           log};
}

QCoro::Task<CheckOutcome> keysEnv(CheckContext context)
{
    context.runner.refreshKeySummary();
    const std::optional<QString> openAI = context.keys.openAI();
    const std::optional<QString> openRouter = context.keys.openRouter();
    const std::optional<QString> liveAvatar = context.keys.heyGen();

    const QString log = QStringLiteral("path: ") + context.keys.secretsFilePath() + QLatin1Char('\n')
        + QStringLiteral("OPENAI_API_KEY: ") + masked(openAI) + QLatin1Char('\n')
        + QStringLiteral("OPENROUTER_API_KEY: ") + masked(openRouter) + QLatin1Char('\n')
        + QStringLiteral("HEYGEN_API_KEY: ") + masked(liveAvatar) + QLatin1Char('\n');
    const QString detail = keysBaseText(openAI.has_value(), openRouter.has_value()) + kSeparator
        + (liveAvatar ? QStringLiteral("LiveAvatar key present")
                      : QStringLiteral("LiveAvatar key missing (Person optional)"));
    const bool anyProviderKey = openAI || openRouter;
    // A secrets file that cannot be read (a FIFO, a device, a folder, too
    // large) is the one thing to fix: its line is the detail.
    const QString readError = context.keys.readError();
    if (!readError.isEmpty())
        co_return CheckOutcome{DiagStatus::Fail, readError,
                               log + QStringLiteral("error: ") + readError + QLatin1Char('\n')};
    co_return CheckOutcome{anyProviderKey ? DiagStatus::Pass : DiagStatus::Fail, detail, log};
}

QCoro::Task<CheckOutcome> openaiHTTP(CheckContext context)
{
    const std::optional<QString> key = context.keys.openAI();
    if (!key)
        co_return missingKey(OpenAIKeyStore::kEntry);
    co_return passThrough(co_await context.probes.openAIModels(*key, context.token));
}

QCoro::Task<CheckOutcome> openRouterHTTP(CheckContext context)
{
    const std::optional<QString> key = context.keys.openRouter();
    if (!key)
        co_return missingKey(OpenRouterKeyStore::kEntry);

    const ProbeResult direct = co_await context.probes.openRouterKeyDirect(*key, context.token);
    QString log = QStringLiteral("direct:\n") + direct.log + QLatin1Char('\n');
    QString detail = direct.detail;

    if (!co_await healthQuick(context)) {
        log += QStringLiteral("\ngateway: skipped (not healthy)");
    } else {
        const QString base = context.gateway.baseURL();
        const ProbeResult gateway = co_await context.probes.openRouterKeyViaGateway(base, context.token);
        log += QStringLiteral("\ngateway:\n") + gateway.log;
        detail += gateway.ok ? QStringLiteral(" \u00B7 gateway check OK")
                             : QStringLiteral(" \u00B7 gateway check: ") + gateway.detail;
    }
    co_return CheckOutcome{direct.ok ? DiagStatus::Pass : DiagStatus::Fail, detail, log};
}

QCoro::Task<CheckOutcome> queryBasic(CheckContext context)
{
    const std::optional<QString> key = context.keys.openRouter();
    if (!key)
        co_return missingKey(OpenRouterKeyStore::kEntry);
    co_return passThrough(co_await context.probes.basicChatCompletion(*key, context.token));
}

} // namespace velk::bodies
