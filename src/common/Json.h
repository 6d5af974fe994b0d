#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace velk {

// The top-level JSON object of a body, or none when the body is not JSON or
// its top level is not an object.
std::optional<QJsonObject> parseJsonObject(const QByteArray &body);

// A typed reply decoded from a whole body: none when the body is not a JSON
// object or T::decode refuses the object.
template<typename T>
std::optional<T> decodeJsonObject(const QByteArray &body)
{
    const auto object = parseJsonObject(body);
    if (!object)
        return std::nullopt;
    return T::decode(*object);
}

// Reads typed members of one JSON object for a strict decoder: a named member
// of the wrong JSON type makes the whole decode fail; null counts as absent;
// members nobody asks for are ignored.
class StrictJsonReader {
public:
    explicit StrictJsonReader(const QJsonObject &object) : m_object(object) {}

    std::optional<QString> optionalString(QLatin1StringView key);
    std::optional<bool> optionalBool(QLatin1StringView key);
    std::optional<double> optionalDouble(QLatin1StringView key);
    std::optional<QJsonObject> optionalObject(QLatin1StringView key);

    // Missing or null required members fail the decode too.
    QString requiredString(QLatin1StringView key);
    bool requiredBool(QLatin1StringView key);

    // False once any member failed.
    bool ok() const { return m_ok; }

private:
    std::optional<QJsonValue> member(QLatin1StringView key, bool (QJsonValue::*hasType)() const);

    QJsonObject m_object;
    bool m_ok = true;
};

} // namespace velk
