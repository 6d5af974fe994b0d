#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace velk {

// The gateway's store status reply.
struct StoreStatusPayload {
    bool ready = false;
    std::optional<QString> engine;
    std::optional<QString> message;
    std::optional<QString> path;

    static std::optional<StoreStatusPayload> decode(const QJsonObject &object);
    static std::optional<StoreStatusPayload> decode(const QByteArray &json);
};

// The "data" object of the router's key endpoint.
struct OpenRouterKeyPayload {
    std::optional<QString> label;
    std::optional<double> limitRemaining;
    std::optional<double> usage;

    static std::optional<OpenRouterKeyPayload> decode(const QJsonObject &object);
};

} // namespace velk
