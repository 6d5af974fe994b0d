/*
 * Turns a JSON body into its top-level object and reads typed members from such an object. The
 * typed reads share member(), which returns none both for an absent member and for a wrong type,
 * so only ok(), asked after the last read, tells the two apart.
 */
#include "Json.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace velk {

std::optional<QJsonObject> parseJsonObject(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    // An array such as [1] parses without error, so the parse result alone is not enough.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

std::optional<QJsonValue> StrictJsonReader::member(QLatin1StringView key, bool (QJsonValue::*hasType)() const)
{
    const QJsonValue v = m_object.value(key);
    // Tested before the type: null would fail hasType and wrongly fail the decode.
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!(v.*hasType)()) {
        m_ok = false;
        return std::nullopt;
    }
    return v;
}

std::optional<QString> StrictJsonReader::optionalString(QLatin1StringView key)
{
    auto v = member(key, &QJsonValue::isString);
    return v ? std::optional<QString>(v->toString()) : std::nullopt;
}

std::optional<bool> StrictJsonReader::optionalBool(QLatin1StringView key)
{
    auto v = member(key, &QJsonValue::isBool);
    return v ? std::optional<bool>(v->toBool()) : std::nullopt;
}

std::optional<double> StrictJsonReader::optionalDouble(QLatin1StringView key)
{
    auto v = member(key, &QJsonValue::isDouble);
    return v ? std::optional<double>(v->toDouble()) : std::nullopt;
}

std::optional<QJsonObject> StrictJsonReader::optionalObject(QLatin1StringView key)
{
    auto v = member(key, &QJsonValue::isObject);
    return v ? std::optional<QJsonObject>(v->toObject()) : std::nullopt;
}

QString StrictJsonReader::requiredString(QLatin1StringView key)
{
    auto value = optionalString(key);
    // An empty string that is present passes; only none fails.
    if (!value) {
        m_ok = false;
        return {};
    }
    return *value;
}

bool StrictJsonReader::requiredBool(QLatin1StringView key)
{
    auto value = optionalBool(key);
    if (!value) {
        m_ok = false;
        // Looks the same as a real false, so the value counts only while ok() holds.
        return false;
    }
    return *value;
}

} // namespace velk
