/*
 * Puts an API key into request headers and takes it out of text again. Both header builders check
 * the key before using it, and keyedRequest relies on that check, so it throws before returning a
 * request.
 */
#include "KeyedRequest.h"

#include "common/SecretKeys.h"

namespace velk {

InvalidApiKeyError::InvalidApiKeyError()
    : std::runtime_error("API key contains a line break or another control character; nothing was sent")
{
}

QByteArray bearerAuthorization(const QString &apiKey)
{
    if (secretkeys::containsControlCharacter(apiKey))
        throw InvalidApiKeyError();
    return QByteArrayLiteral("Bearer ") + apiKey.toUtf8();
}

QByteArray apiKeyHeaderValue(const QString &apiKey)
{
    if (secretkeys::containsControlCharacter(apiKey))
        throw InvalidApiKeyError();
    return apiKey.toUtf8();
}

HttpRequest keyedRequest(const QByteArray &method, const QUrl &base, const QString &path, const QString &apiKey)
{
    HttpRequest request;
    request.method = method;
    request.url = base.toString(QUrl::StripTrailingSlash) + path;
    request.headers.append({QByteArrayLiteral("Authorization"), bearerAuthorization(apiKey)});
    return request;
}

QString withoutKey(QString text, const QString &apiKey)
{
    // Replacing an empty string would insert the mask between all characters, so an empty key
    // leaves the text alone.
    if (!apiKey.isEmpty())
        text.replace(apiKey, secretkeys::mask(apiKey));
    return text;
}

} // namespace velk
