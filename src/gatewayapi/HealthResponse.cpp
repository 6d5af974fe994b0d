#include "HealthResponse.h"

#include "common/Json.h"

namespace velk {

HttpRequest healthRequest(const QString &baseURL, std::chrono::milliseconds timeout)
{
    HttpRequest request;
    request.url = baseURL + QStringLiteral("/health");
    request.timeout = timeout;
    return request;
}

QCoro::Task<std::optional<HttpReply>> fetchGatewayHealth(QString baseURL, std::chrono::milliseconds timeout,
                                                         CancelToken token, qint64 maxBodyBytes)
{
    HttpRequest request = healthRequest(baseURL, timeout);
    // The status decides; a long body is cut, never taken for no reply.
    request.maxBodyBytes = maxBodyBytes;
    request.cutLongBody = true;
    std::optional<HttpReply> reply;
    try {
        reply = co_await httpSend(std::move(request), std::move(token));
    } catch (...) {
        reply.reset();
    }
    if (reply && reply->status != 200)
        reply.reset();
    co_return reply;
}

std::optional<HealthResponse> HealthResponse::decode(const QJsonObject &object)
{
    StrictJsonReader r(object);
    HealthResponse h;
    h.status = r.requiredString(QLatin1StringView("status"));
    h.service = r.optionalString(QLatin1StringView("service"));
    h.version = r.optionalString(QLatin1StringView("version"));
    h.build = r.optionalString(QLatin1StringView("build"));
    h.env = r.optionalString(QLatin1StringView("env"));
    h.gateway = r.optionalString(QLatin1StringView("gateway"));
    h.chatProvider = r.optionalString(QLatin1StringView("chat_provider"));
    h.openrouterConfigured = r.optionalBool(QLatin1StringView("openrouter_configured"));
    if (!r.ok())
        return std::nullopt;
    return h;
}

std::optional<HealthResponse> HealthResponse::decode(const QByteArray &json)
{
    return decodeJsonObject<HealthResponse>(json);
}

QJsonObject HealthResponse::encode() const
{
    QJsonObject o;
    o.insert(QLatin1StringView("status"), status);
    auto put = [&o](const char *key, const std::optional<QString> &value) {
        if (value)
            o.insert(QLatin1StringView(key), *value);
    };
    put("service", service);
    put("version", version);
    put("build", build);
    put("env", env);
    put("gateway", gateway);
    put("chat_provider", chatProvider);
    if (openrouterConfigured)
        o.insert(QLatin1StringView("openrouter_configured"), *openrouterConfigured);
    return o;
}

} // namespace velk
