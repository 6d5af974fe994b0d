#pragma once

#include "common/Cancellation.h"
#include "common/Http.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace velk {

// The gateway's GET /health reply.
struct HealthResponse {
    QString status;
    std::optional<QString> service;
    std::optional<QString> version;
    std::optional<QString> build;
    std::optional<QString> env;
    std::optional<QString> gateway;
    std::optional<QString> chatProvider;
    std::optional<bool> openrouterConfigured;

    bool operator==(const HealthResponse &) const = default;

    // Strict decode: "status" must be a string; an optional member of the
    // wrong type fails the whole decode; null counts as absent.
    static std::optional<HealthResponse> decode(const QJsonObject &object);
    static std::optional<HealthResponse> decode(const QByteArray &json);

    // Present members only; an absent member writes no key.
    QJsonObject encode() const;
};

// GET /health on the gateway at `baseURL` (no trailing slash).
HttpRequest healthRequest(const QString &baseURL, std::chrono::milliseconds timeout);

// One GET /health on the gateway at `baseURL` (no trailing slash): the reply
// when it answered 200, nothing when it answered otherwise, failed or was
// cancelled. Only the first maxBodyBytes of the body are read; a longer body
// is cut there (bodyCut), the reply still counts. Never throws.
QCoro::Task<std::optional<HttpReply>> fetchGatewayHealth(QString baseURL, std::chrono::milliseconds timeout,
                                                         CancelToken token = {},
                                                         qint64 maxBodyBytes = kMaxReplyBodyBytes);

} // namespace velk
