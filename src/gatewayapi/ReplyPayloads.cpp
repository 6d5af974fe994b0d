#include "ReplyPayloads.h"

#include "common/Json.h"

namespace velk {

std::optional<StoreStatusPayload> StoreStatusPayload::decode(const QJsonObject &object)
{
    StrictJsonReader r(object);
    StoreStatusPayload p;
    p.ready = r.requiredBool(QLatin1StringView("ready"));
    p.engine = r.optionalString(QLatin1StringView("engine"));
    p.message = r.optionalString(QLatin1StringView("message"));
    p.path = r.optionalString(QLatin1StringView("path"));
    if (!r.ok())
        return std::nullopt;
    return p;
}

std::optional<OpenRouterKeyPayload> OpenRouterKeyPayload::decode(const QJsonObject &object)
{
    StrictJsonReader r(object);
    OpenRouterKeyPayload p;
    p.label = r.optionalString(QLatin1StringView("label"));
    p.limitRemaining = r.optionalDouble(QLatin1StringView("limit_remaining"));
    p.usage = r.optionalDouble(QLatin1StringView("usage"));
    if (!r.ok())
        return std::nullopt;
    return p;
}

std::optional<StoreStatusPayload> StoreStatusPayload::decode(const QByteArray &json)
{
    return decodeJsonObject<StoreStatusPayload>(json);
}

} // namespace velk
