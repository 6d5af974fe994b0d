#pragma once

#include "common/Http.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <stdexcept>

namespace velk {

// Thrown before any request when an API key cannot be sent as a header
// value: a line break or another control character would let the key end
// the header early or smuggle in one of its own.
class InvalidApiKeyError : public std::runtime_error {
public:
    InvalidApiKeyError();
};

// "Bearer " + the key, for the "Authorization" header; the key is used as
// given. Throws InvalidApiKeyError for a key with a control character.
QByteArray bearerAuthorization(const QString &apiKey);

// The key itself as a header value (e.g. "X-API-KEY"), unchanged. Throws
// InvalidApiKeyError for a key with a control character.
QByteArray apiKeyHeaderValue(const QString &apiKey);

// A request to an outside service with the key as a Bearer token: the
// service's base address (scheme, host, port) followed by the path, an 8 s
// timeout, and no other header. Throws InvalidApiKeyError like
// bearerAuthorization.
HttpRequest keyedRequest(const QByteArray &method, const QUrl &base, const QString &path, const QString &apiKey);

// The text with every occurrence of the key replaced by its masked form, so
// that a service echoing the key back never puts it into a row or a log.
QString withoutKey(QString text, const QString &apiKey);

} // namespace velk
