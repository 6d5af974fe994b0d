#include "Json.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace velk {

std::optional<QJsonObject> parseJsonObject(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

std::optional<QString> StrictJsonReader::optionalString(QLatin1StringView key)
{
    const QJsonValue v = m_object.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString()) {
        m_ok = false;
        return std::nullopt;
    }
    return v.toString();
}

std::optional<bool> StrictJsonReader::optionalBool(QLatin1StringView key)
{
    const QJsonValue v = m_object.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isBool()) {
        m_ok = false;
        return std::nullopt;
    }
    return v.toBool();
}

std::optional<double> StrictJsonReader::optionalDouble(QLatin1StringView key)
{
    const QJsonValue v = m_object.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isDouble()) {
        m_ok = false;
        return std::nullopt;
    }
    return v.toDouble();
}

std::optional<QJsonObject> StrictJsonReader::optionalObject(QLatin1StringView key)
{
    const QJsonValue v = m_object.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isObject()) {
        m_ok = false;
        return std::nullopt;
    }
    return v.toObject();
}

QString StrictJsonReader::requiredString(QLatin1StringView key)
{
    auto value = optionalString(key);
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
        return false;
    }
    return *value;
}

} // namespace velk
