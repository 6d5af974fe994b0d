// The probes of the local gateway's own state: health, store, the OpenRouter
// key as the gateway sees it, and voice readiness.
#include "GatewayProbes.h"

#include "common/Http.h"
#include "common/Json.h"
#include "gatewayapi/HealthResponse.h"
#include "gatewayapi/ReplyPayloads.h"
#include "gatewayapi/VoiceReadyReply.h"

#include <QJsonObject>
#include <QJsonValue>

#include <chrono>
#include <optional>

namespace velk {

namespace {

using namespace std::chrono_literals;

constexpr auto kHealthTimeout = 5s;
constexpr auto kVoiceReadyTimeout = 5s;
constexpr auto kGatewayTimeout = 8s;

constexpr qsizetype kHealthLogBytes = 500;
constexpr qsizetype kKeyCheckLogBytes = 500;
constexpr qsizetype kStoreLogBytes = 800;

// The url is taken as given; callers join base and path as plain text, so a base ending in a slash
// would give a double slash.
HttpRequest request(const QByteArray &method, const QString &url, std::chrono::milliseconds timeout)
{
    HttpRequest r;
    r.method = method;
    r.url = url;
    r.timeout = timeout;
    return r;
}

// A readiness flag: the member counts only when it holds a JSON boolean.
std::optional<bool> boolMember(const QJsonObject &object, QLatin1StringView key)
{
    // A missing member, null, the number 1 and the text "true" all give nullopt, so callers choose
    // the fallback themselves.
    const QJsonValue value = object.value(key);
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

QString flagText(bool on)
{
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

ProbeResult judgeHealth(const HttpReply &reply)
{
    ProbeResult result;
    result.log = bodyPrefix(reply.body, kHealthLogBytes);
    if (reply.status != 200) {
        result.detail = QStringLiteral("HTTP %1").arg(reply.status);
        return result;
    }
    // Decoding uses the whole body. The 500-byte log text could end in the middle of the JSON.
    const auto health = HealthResponse::decode(reply.body);
    if (!health) {
        // A gateway that answers 200 with a body the record cannot hold still passes.
        result.ok = true;
        result.detail = QStringLiteral("HTTP 200 (unparsed)");
        return result;
    }
    // Only the exact text "ok" passes; a decoded reply with any other status fails although HTTP
    // said 200. A missing build shows as a dash.
    result.ok = health->status == QLatin1String("ok");
    result.detail = QStringLiteral("status=") + health->status + QStringLiteral(" build=")
        + health->build.value_or(QStringLiteral("\u2014"));
    return result;
}

ProbeResult judgeKeyCheck(const HttpReply &reply)
{
    ProbeResult result;
    result.log = bodyPrefix(reply.body, kKeyCheckLogBytes);
    // A failing status and a 200 whose body is no JSON object share one branch, so the detail can
    // read "HTTP 200" on a failure.
    const auto object = reply.status == 200 ? parseJsonObject(reply.body) : std::nullopt;
    if (!object) {
        result.detail = QStringLiteral("Gateway OR check HTTP %1").arg(reply.status);
        return result;
    }
    // A missing or non-boolean "ready" counts as not ready.
    result.ok = boolMember(*object, QLatin1StringView("ready")).value_or(false);
    const QJsonValue message = object->value(QLatin1StringView("message"));
    // Without a text message the detail repeats the log, so the row still shows what the gateway
    // answered.
    result.detail = message.isString() ? message.toString() : result.log;
    return result;
}

ProbeResult judgeVoiceReady(const HttpReply &reply)
{
    // The full size is passed as the limit, so this log is not cut like those of the other probes
    // here.
    const QString bodyText = bodyPrefix(reply.body, reply.body.size());
    const auto object = reply.status == 200 ? parseJsonObject(reply.body) : std::nullopt;
    if (!object)
        return ProbeResult{false, QStringLiteral("GET /voice/ready HTTP %1").arg(reply.status), bodyText};

    // "ready" has one spelling; the other four flags are read in snake case
    // first and in camel case only when the snake-case member holds no boolean.
    const VoiceReadyReply members = VoiceReadyReply::read(*object, VoiceReadyReply::Spelling::SnakeThenCamelCase);
    // From here on an absent flag is the same as false: the probe passes only on flags the gateway
    // states outright.
    const bool ready = members.ready.value_or(false);
    const bool configured = members.livekitConfigured.value_or(false);
    const bool reachable = members.livekitReachable.value_or(false);
    const bool openai = members.openaiConfigured.value_or(false);
    const bool agent = members.agentReady.value_or(false);
    const QString gatewayDetail = members.detail.value_or(QString());

    // The flags are written in snake case whichever spelling the reply used, so the text looks the
    // same for each gateway.
    const QString flags = QStringLiteral(
                              "ready=%1 livekit_configured=%2 livekit_reachable=%3 openai_configured=%4 agent_ready=%5")
                              .arg(flagText(ready), flagText(configured), flagText(reachable), flagText(openai),
                                   flagText(agent));

    ProbeResult result;
    // One false flag fails the probe. With only agent_ready false and the gateway detail
    // "starting", the row reads "starting", a middle dot, then all five flags.
    result.ok = ready && configured && reachable && openai && agent;
    if (result.ok)
        result.detail = QStringLiteral("All /voice/ready flags true");
    else if (!gatewayDetail.isEmpty())
        result.detail = gatewayDetail + QStringLiteral(" \u00b7 ") + flags;
    else
        result.detail = flags;
    // An empty body text would leave the log blank, so the flags line takes its place.
    result.log = bodyText.isEmpty() ? flags : bodyText;
    return result;
}

ProbeResult decodeStore(const QString &bodyText, const QByteArray &data)
{
    ProbeResult result;
    result.log = bodyText;
    // The data is the complete body, while bodyText is only its logged start; decoding the latter
    // would break on replies over 800 bytes.
    const auto payload = StoreStatusPayload::decode(data);
    if (!payload) {
        result.detail = QStringLiteral("Could not decode store status");
        return result;
    }
    const QString path = payload->path.value_or(QString());
    // Tested before readiness, so a store that reports ready still fails when its path lies in the
    // installation folder. An absent path becomes empty, which matches none of the patterns, and
    // goes on to the readiness check.
    if (DiagProbes::storeDataPathLooksBundled(path)) {
        result.detail = QStringLiteral(
            "Gateway using bundled _internal data (not Application Support) \u2014 restart Duvo");
        return result;
    }
    // Readiness alone decides ok. The gateway's message, if there is one, replaces the standard
    // wording but has no influence on the verdict.
    result.ok = payload->ready;
    if (payload->message)
        result.detail = *payload->message;
    else
        result.detail = payload->ready ? QStringLiteral("Database ready") : QStringLiteral("Database not ready");
    // The path is added to passing and failing details alike, which shows which database was
    // judged.
    if (!path.isEmpty())
        result.detail += QStringLiteral(" \u00b7 ") + path;
    return result;
}

} // namespace

QCoro::Task<ProbeResult> DiagProbes::gatewayHealth(QString baseURL, CancelToken token)
{
    // httpSend throws when no reply arrives, so the judge sees only real replies.
    const HttpReply reply = co_await httpSend(healthRequest(baseURL, kHealthTimeout), token);
    co_return judgeHealth(reply);
}

QCoro::Task<ProbeResult> DiagProbes::openRouterKeyViaGateway(QString baseURL, CancelToken token)
{
    HttpRequest r = request("POST", baseURL + QStringLiteral("/v1/settings/openrouter-key/check"), kGatewayTimeout);
    // The route gets an explicit empty JSON object as its body, not an empty request.
    setJsonBody(r, QJsonObject());
    const HttpReply reply = co_await httpSend(std::move(r), token);
    co_return judgeKeyCheck(reply);
}

QCoro::Task<ProbeResult> DiagProbes::storeStatus(QString baseURL, CancelToken token)
{
    // Only a reply with another status leads to the fallback. A transfer failure is thrown here
    // and the status route is not asked.
    const HttpReply check = co_await httpSend(request("POST", baseURL + QStringLiteral("/v1/store/check"),
                                                      kGatewayTimeout),
                                              token);
    // A 200 is final: if it does not decode or names a bundled path, that is the result and no
    // second request follows.
    if (check.status == 200)
        co_return decodeStore(bodyPrefix(check.body, kStoreLogBytes), check.body);

    // The check route is missing or failed: ask the status route instead.
    // Nothing of the first reply is kept.
    const HttpReply status = co_await httpSend(request("GET", baseURL + QStringLiteral("/v1/store/status?check=true"),
                                                       kGatewayTimeout),
                                               token);
    // The second request has its own 8 s, so both together can take close to 16 s.
    const QString bodyText = bodyPrefix(status.body, kStoreLogBytes);
    // There is no third route, so a failing status here ends the probe with this reply's code and
    // body text.
    if (status.status != 200)
        co_return ProbeResult{false, QStringLiteral("HTTP %1").arg(status.status), bodyText};
    co_return decodeStore(bodyText, status.body);
}

bool DiagProbes::storeDataPathLooksBundled(const QString &path)
{
    // The path is lowercased first, so the patterns below must be written in lower case or they
    // would never match.
    const QString lower = path.toLower();
    return lower.contains(QLatin1String("/dist/velk.app/")) || lower.contains(QLatin1String("/_internal/data/"))
        || lower.contains(QLatin1String("velk-gateway/_internal"));
}

QCoro::Task<ProbeResult> DiagProbes::voiceReadyDetail(QString baseURL, CancelToken token)
{
    const HttpReply reply = co_await httpSend(voiceReadyRequest(baseURL, kVoiceReadyTimeout), token);
    co_return judgeVoiceReady(reply);
}

} // namespace velk
