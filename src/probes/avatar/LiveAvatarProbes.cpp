#include "LiveAvatarProbes.h"

#include "probes/KeyedRequest.h"

#include "common/Http.h"
#include "common/Json.h"
#include "common/Redact.h"
#include "common/SecretKeys.h"

#include <QJsonObject>
#include <QStringList>
#include <QUrl>

namespace velk {

namespace {

constexpr qsizetype kTokenProbeLogBytes = 600;
constexpr qsizetype kTokenReplyLogBytes = 800;
constexpr qsizetype kStartReplyLogBytes = 1200;

const QString kSandboxAvatarId = QStringLiteral("dd73ea75-1218-4ef3-92ce-606d5f7fbc0a");

bool is2xx(int status)
{
    return status >= 200 && status <= 299;
}

QString requestUrl(const Endpoints &endpoints, const QString &path)
{
    return endpoints.liveAvatarApi.toString(QUrl::StripTrailingSlash) + path;
}

HttpRequest tokenRequest(const Endpoints &endpoints, const QString &apiKey)
{
    HttpRequest request;
    request.method = "POST";
    request.url = requestUrl(endpoints, QStringLiteral("/v1/sessions/token"));
    setJsonBody(request,
                QJsonObject{{QStringLiteral("mode"), QStringLiteral("LITE")},
                            {QStringLiteral("avatar_id"), kSandboxAvatarId},
                            {QStringLiteral("is_sandbox"), true}});
    request.headers.append({QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")});
    request.headers.append({QByteArrayLiteral("X-API-KEY"), apiKeyHeaderValue(apiKey)});
    return request;
}

QByteArray sessionAuthorization(const QString &sessionToken)
{
    return QByteArrayLiteral("Bearer ") + sessionToken.toUtf8();
}

HttpRequest startRequest(const Endpoints &endpoints, const QString &sessionId, const QString &sessionToken)
{
    HttpRequest request;
    request.method = "POST";
    request.url = requestUrl(endpoints, QStringLiteral("/v1/sessions/start"));
    setJsonBody(request, QJsonObject{{QStringLiteral("session_id"), sessionId}});
    request.headers.append({QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")});
    request.headers.append({QByteArrayLiteral("Authorization"), sessionAuthorization(sessionToken)});
    return request;
}

HttpRequest stopRequest(const Endpoints &endpoints, const QString &sessionId, const QString &sessionToken)
{
    HttpRequest request;
    request.method = "POST";
    request.url = requestUrl(endpoints, QStringLiteral("/v1/sessions/stop"));
    setJsonBody(request,
                QJsonObject{{QStringLiteral("session_id"), sessionId},
                            {QStringLiteral("reason"), QStringLiteral("USER_DISCONNECTED")}});
    request.headers.append({QByteArrayLiteral("Authorization"), sessionAuthorization(sessionToken)});
    return request;
}

// A reply body as a log may hold it: cut, tokens redacted, the key masked.
QString loggedBody(const QByteArray &body, qsizetype maxBytes, const QString &apiKey)
{
    return withoutKey(redactSecrets(bodyPrefix(body, maxBytes)), apiKey);
}

// A string member, or none when it is missing or of another type.
std::optional<QString> stringMember(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// A string member trimmed, or none when missing, not a string or blank.
std::optional<QString> trimmedMember(const QJsonObject &object, const QString &key)
{
    const auto value = stringMember(object, key);
    if (!value || value->trimmed().isEmpty())
        return std::nullopt;
    return value->trimmed();
}

struct TokenReply {
    QString sessionId;
    QString sessionToken;
};

// A session token is sent back as a header value: one with a control
// character cannot be, so such a reply counts as unusable.
std::optional<TokenReply> readTokenReply(int status, const QByteArray &body)
{
    if (!is2xx(status))
        return std::nullopt;
    const auto object = parseJsonObject(body);
    if (!object)
        return std::nullopt;
    const QJsonObject data = object->value(QStringLiteral("data")).toObject();
    if (data.isEmpty())
        return std::nullopt;
    const auto id = stringMember(data, QStringLiteral("session_id"));
    const auto token = stringMember(data, QStringLiteral("session_token"));
    if (!id || id->isEmpty() || !token || token->isEmpty() || secretkeys::containsControlCharacter(*token))
        return std::nullopt;
    return TokenReply{*id, *token};
}

QString hostOf(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() ? parsed.host() : QString();
}

} // namespace

ProbeResult DiagProbes::judgeLiveAvatarToken(int status, const QString &bodyText, const QString &webHost)
{
    ProbeResult result;
    result.log = bodyText;
    if (is2xx(status)) {
        result.ok = true;
        result.detail = QStringLiteral("LiveAvatar connected (HTTP %1, sandbox Orrin token)").arg(status);
    } else if (status == 401 || status == 403
               || bodyText.contains(QStringLiteral("Invalid API key"), Qt::CaseInsensitive)) {
        result.detail = QStringLiteral("LiveAvatar rejected this key (HTTP %1). Use an API key from ").arg(status)
            + webHost + QStringLiteral(" \u2014 not HeyGen Settings \u2192 API.");
    } else {
        result.detail = QStringLiteral("LiveAvatar token HTTP %1").arg(status);
    }
    return result;
}

DiagProbes::StartJudgement DiagProbes::judgeLiveAvatarStart(int status, const QByteArray &body, QString sessionId,
                                                            QString sessionToken)
{
    const auto object = is2xx(status) ? parseJsonObject(body) : std::nullopt;
    if (!object || !object->value(QStringLiteral("data")).isObject())
        return StartJudgement{std::nullopt, QStringLiteral("LiveAvatar start HTTP %1").arg(status)};
    const QJsonObject data = object->value(QStringLiteral("data")).toObject();
    const auto livekitURL = trimmedMember(data, QStringLiteral("livekit_url"));
    const auto clientToken = trimmedMember(data, QStringLiteral("livekit_client_token"));
    if (!livekitURL || !clientToken)
        return StartJudgement{std::nullopt, QStringLiteral("Start missing livekit_url / livekit_client_token")};
    LiveAvatarBootstrapResult session{std::move(sessionId),
                                      std::move(sessionToken),
                                      *livekitURL,
                                      *clientToken,
                                      trimmedMember(data, QStringLiteral("ws_url")),
                                      trimmedMember(data, QStringLiteral("livekit_agent_token"))};
    if (!session.wsURL && !session.livekitAgentToken)
        return StartJudgement{std::nullopt, QStringLiteral("Start missing ws_url and livekit_agent_token")};
    return StartJudgement{std::move(session), QString()};
}

QCoro::Task<ProbeResult> DiagProbes::liveAvatarTokenProbe(QString apiKey, Endpoints endpoints, CancelToken token)
{
    HttpRequest request = tokenRequest(endpoints, apiKey);
    const HttpReply reply = co_await httpSend(std::move(request), token);
    co_return judgeLiveAvatarToken(reply.status, loggedBody(reply.body, kTokenProbeLogBytes, apiKey),
                                   endpoints.liveAvatarWebHost());
}

QCoro::Task<DiagProbes::LiveAvatarBootstrap> DiagProbes::liveAvatarSessionBootstrap(QString apiKey, Endpoints endpoints,
                                                                                    CancelToken token)
{
    HttpRequest request = tokenRequest(endpoints, apiKey);
    const HttpReply tokenReply = co_await httpSend(std::move(request), token);
    QStringList log{requestLogLine("POST", QStringLiteral("/v1/sessions/token"), tokenReply.status),
                    loggedBody(tokenReply.body, kTokenReplyLogBytes, apiKey)};
    const std::optional<TokenReply> issued = readTokenReply(tokenReply.status, tokenReply.body);
    if (!issued)
        throw LiveAvatarError(QStringLiteral("LiveAvatar token HTTP %1").arg(tokenReply.status));

    HttpRequest start = startRequest(endpoints, issued->sessionId, issued->sessionToken);
    const HttpReply startReply = co_await httpSend(std::move(start), token);
    log << requestLogLine("POST", QStringLiteral("/v1/sessions/start"), startReply.status)
        << loggedBody(startReply.body, kStartReplyLogBytes, apiKey);

    StartJudgement judged = judgeLiveAvatarStart(startReply.status, startReply.body, issued->sessionId,
                                                 issued->sessionToken);
    if (!judged.session) {
        try {
            co_await liveAvatarStopSession(issued->sessionId, issued->sessionToken, endpoints, token);
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &) {
            // Best effort: the start's failure is what the caller needs to see.
        }
        throw LiveAvatarError(judged.error);
    }

    const QString livekitHost = hostOf(judged.session->livekitURL);
    if (!livekitHost.isEmpty())
        log << QStringLiteral("livekit_host=") + livekitHost;
    if (judged.session->wsURL)
        log << redactSecrets(QStringLiteral("ws_url=") + *judged.session->wsURL);
    co_return LiveAvatarBootstrap{std::move(*judged.session), joinLog(log)};
}

QCoro::Task<void> DiagProbes::liveAvatarStopSession(QString sessionId, QString sessionToken, Endpoints endpoints,
                                                    CancelToken token)
{
    if (secretkeys::containsControlCharacter(sessionToken))
        throw LiveAvatarError(QStringLiteral("LiveAvatar session token cannot be sent"));
    HttpRequest request = stopRequest(endpoints, sessionId, sessionToken);
    co_await httpSend(std::move(request), token);
}

QCoro::Task<ProbeResult> DiagProbes::liveAvatarStartProbe(QString apiKey, Endpoints endpoints, CancelToken token)
{
    LiveAvatarBootstrap started = co_await liveAvatarSessionBootstrap(apiKey, endpoints, token);
    const LiveAvatarBootstrapResult &session = started.session;
    const QString host = hostOf(session.livekitURL);
    const QString livekit = host.isEmpty() ? session.livekitURL : host;
    co_await liveAvatarStopSession(session.sessionId, session.sessionToken, endpoints, token);

    ProbeResult result;
    result.ok = true;
    result.detail = QStringLiteral("Streaming session started (sandbox Orrin); livekit=") + livekit
        + QStringLiteral("; ")
        + (session.wsURL ? QStringLiteral("ws_url present") : QStringLiteral("agent-token speak path"));
    result.log = started.log + QStringLiteral("\nPOST /v1/sessions/stop \u2192 ok");
    co_return result;
}

} // namespace velk
