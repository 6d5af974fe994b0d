#include "AvatarBodies.h"

#include "Outcomes.h"

#include "probes/ProbeService.h"
#include "services/secrets/KeySource.h"
#include "services/secrets/KeyStores.h"

namespace velk::bodies {

namespace {

constexpr double kSpeakTimeoutSeconds = 12;

std::optional<QString> liveAvatarKey(CheckContext &context)
{
    std::optional<QString> key = context.keys.heyGen();
    if (key && key->isEmpty())
        return std::nullopt;
    return key;
}

CheckOutcome noLiveAvatarKey()
{
    return CheckOutcome{DiagStatus::Skip, QStringLiteral("Skipped \u2014 no LiveAvatar key (Person optional)"),
                        QString()};
}

// Asks the service to end a session and ignores how that went.
QCoro::Task<void> stopQuietly(ProbeService *probes, QString sessionId, QString sessionToken)
{
    try {
        co_await probes->liveAvatarStopSession(std::move(sessionId), std::move(sessionToken), CancelToken());
    } catch (const std::exception &) {
        // Nobody waits for this stop; the awaited one reports nothing either.
    }
}

// Starts the session's deferred stop when it goes out of scope: on every way
// out of the body, also when the check's timeout abandons it. The stop does
// not share the check's cancellation.
class DeferredStop {
public:
    DeferredStop(CheckContext &context, QString sessionId, QString sessionToken)
        : m_detached(context.detached), m_probes(&context.probes), m_sessionId(std::move(sessionId)),
          m_sessionToken(std::move(sessionToken))
    {
    }
    ~DeferredStop() { m_detached.start(stopQuietly(m_probes, m_sessionId, m_sessionToken)); }
    DeferredStop(const DeferredStop &) = delete;
    DeferredStop &operator=(const DeferredStop &) = delete;

private:
    DetachedWork &m_detached;
    ProbeService *m_probes;
    QString m_sessionId;
    QString m_sessionToken;
};

} // namespace

QCoro::Task<CheckOutcome> keysLiveAvatar(CheckContext context)
{
    context.runner.refreshKeySummary();
    const std::optional<QString> key = liveAvatarKey(context);
    if (!key) {
        co_return CheckOutcome{DiagStatus::Skip,
                               QStringLiteral("No HEYGEN_API_KEY \u2014 add from ")
                                   + context.endpoints.liveAvatarWebHost() + QStringLiteral(" for Person avatar"),
                               QString()};
    }
    co_return CheckOutcome{DiagStatus::Pass,
                           QStringLiteral("LiveAvatar key present (") + OpenRouterKeyStore::mask(*key)
                               + QLatin1Char(')'),
                           QStringLiteral("HEYGEN_API_KEY configured")};
}

QCoro::Task<CheckOutcome> liveAvatarHTTP(CheckContext context)
{
    const std::optional<QString> key = liveAvatarKey(context);
    if (!key)
        co_return noLiveAvatarKey();
    co_return passThrough(co_await context.probes.liveAvatarTokenProbe(*key, context.token));
}

QCoro::Task<CheckOutcome> liveAvatarStart(CheckContext context)
{
    const std::optional<QString> key = liveAvatarKey(context);
    if (!key)
        co_return noLiveAvatarKey();
    co_return passThrough(co_await context.probes.liveAvatarStartProbe(*key, context.token));
}

QCoro::Task<CheckOutcome> liveAvatarSpeakSession(CheckContext context)
{
    const std::optional<QString> key = liveAvatarKey(context);
    if (!key)
        co_return noLiveAvatarKey();

    std::optional<DiagProbes::LiveAvatarBootstrap> started;
    QString failure;
    try {
        started = co_await context.probes.liveAvatarSessionBootstrap(*key, context.token);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!started)
        co_return CheckOutcome{DiagStatus::Fail, failure, QString()};

    const DiagProbes::LiveAvatarBootstrapResult session = started->session;
    const DeferredStop deferredStop(context, session.sessionId, session.sessionToken);

    if (!session.wsURL || session.wsURL->isEmpty()) {
        try {
            co_await context.probes.liveAvatarStopSession(session.sessionId, session.sessionToken, context.token);
        } catch (const std::exception &) {
            // The deferred stop asks again.
        }
        co_return CheckOutcome{DiagStatus::Skip,
                               QStringLiteral("No session ws_url (agent-token-only); client speak WS not testable"),
                               started->log};
    }

    const ProbeResult speak = co_await context.probes.liveAvatarSpeakSessionProbe(*session.wsURL, kSpeakTimeoutSeconds,
                                                                                  context.token);
    bool stopped = false;
    try {
        co_await context.probes.liveAvatarStopSession(session.sessionId, session.sessionToken, context.token);
        stopped = true;
    } catch (const std::exception &) {
        // The deferred stop asks again; a failed stop leaves no line.
    }
    QString log = started->log;
    if (!speak.log.isEmpty())
        log += QLatin1Char('\n') + speak.log;
    if (stopped)
        log += QStringLiteral("\nPOST /v1/sessions/stop \u2192 ok");
    co_return CheckOutcome{speak.ok ? DiagStatus::Pass : DiagStatus::Fail, speak.detail, log};
}

QCoro::Task<CheckOutcome> heyGenSignaling(CheckContext context)
{
    co_return passThrough(co_await context.probes.heyGenSignalingProbe(context.token));
}

} // namespace velk::bodies
