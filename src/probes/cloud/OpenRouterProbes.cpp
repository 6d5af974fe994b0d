/*
 * Asks OpenRouter about the caller's own key and for one short chat completion, and turns each
 * HTTP reply into a probe result. Both coroutines take the same path: build a keyed request, await
 * the reply, pass it to a judging function, then strip the key from the result. The judges share
 * no state and copy reply text into detail and log, so the stripping has to come last. Transfer
 * errors are not caught here and pass to the caller.
 */
#include "OpenRouterProbes.h"

#include "probes/KeyedRequest.h"

#include "common/Http.h"
#include "common/Json.h"
#include "common/Redact.h"
#include "common/Text.h"
#include "gatewayapi/ReplyPayloads.h"

#include <QJsonArray>
#include <QJsonObject>

#include <optional>

namespace velk {

namespace {

constexpr qsizetype kKeyLogBytes = 500;
constexpr qsizetype kChatLogBytes = 800;
constexpr qsizetype kLongestReply = 80;
constexpr qsizetype kClippedReply = 77;

// The envelope of the key reply: "data" absent or null is fine, anything
// but a payload-shaped object fails the whole decode.
struct OpenRouterKeyWrapper {
    std::optional<OpenRouterKeyPayload> data;

    static std::optional<OpenRouterKeyWrapper> decode(const QJsonObject &object)
    {
        StrictJsonReader reader(object);
        // An absent "data" and one of the wrong type both come back empty; reader.ok() is what
        // tells them apart.
        const std::optional<QJsonObject> data = reader.optionalObject(QLatin1StringView("data"));
        if (!reader.ok())
            return std::nullopt;
        OpenRouterKeyWrapper wrapper;
        if (data) {
            // A payload that does not decode must fail the whole envelope, or it would pass for a
            // reply without "data".
            wrapper.data = OpenRouterKeyPayload::decode(*data);
            if (!wrapper.data)
                return std::nullopt;
        }
        return wrapper;
    }
};

ProbeResult judgeKey(const HttpReply &reply)
{
    ProbeResult result;
    result.log = bodyPrefix(reply.body, kKeyLogBytes);
    if (reply.status != 200) {
        result.detail = QStringLiteral("OpenRouter /key HTTP %1").arg(reply.status);
        return result;
    }
    // The status alone decides ok. What follows only chooses the wording, so an undecodable body
    // still passes.
    result.ok = true;
    const auto wrapper = decodeJsonObject<OpenRouterKeyWrapper>(reply.body);
    if (!wrapper) {
        result.detail = QStringLiteral("OpenRouter key OK (HTTP 200)");
        return result;
    }
    // No "data" and no limit inside it both end as "?"; a limit of 4.5 is shown as "4.50".
    const std::optional<double> remaining = wrapper->data ? wrapper->data->limitRemaining : std::nullopt;
    result.detail = QStringLiteral("OpenRouter key OK (remaining \u2248 ")
        + (remaining ? QString::asprintf("%.2f", *remaining) : QStringLiteral("?")) + QLatin1Char(')');
    return result;
}

QJsonObject chatBody()
{
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("user")},
                              {QStringLiteral("content"), QStringLiteral("Reply with exactly: VELK_OK")}};
    return QJsonObject{{QStringLiteral("model"), QStringLiteral("openai/gpt-4o-mini")},
                       {QStringLiteral("max_tokens"), 32},
                       {QStringLiteral("messages"), QJsonArray{message}}};
}

// choices[0].message.content, trimmed; empty when any step is missing.
QString replyText(const QByteArray &body)
{
    const auto object = parseJsonObject(body);
    if (!object)
        return {};
    const QJsonArray choices = object->value(QLatin1StringView("choices")).toArray();
    // An empty array is fine here: Qt gives an undefined value for its first element, and each
    // further lookup then yields an empty object or value.
    const QJsonObject message = choices.first().toObject().value(QLatin1StringView("message")).toObject();
    const QJsonValue content = message.value(QLatin1StringView("content"));
    return content.isString() ? content.toString().trimmed() : QString();
}

QString clipReply(const QString &text)
{
    // Lengths are counted in graphemes. A reply of 80 stays whole; one of 81 becomes its first 77
    // plus the ellipsis, 78 in all.
    if (text::graphemeCount(text) <= kLongestReply)
        return text;
    // Redaction runs before the cut, because a secret cut in half might no longer be recognised.
    return text::graphemeLeft(redactHeldSecrets(text), kClippedReply) + QStringLiteral("\u2026");
}

ProbeResult judgeChat(const HttpReply &reply)
{
    ProbeResult result;
    result.log = bodyPrefix(reply.body, kChatLogBytes);
    // A reply of 200 without usable text takes the same failing branch as any other status, so the
    // detail can read "HTTP 200".
    const QString text = reply.status == 200 ? replyText(reply.body) : QString();
    if (text.isEmpty()) {
        result.detail = QStringLiteral("Chat completion failed (HTTP %1)").arg(reply.status);
        return result;
    }
    result.ok = true;
    result.detail = QStringLiteral("Reply: ") + clipReply(text);
    return result;
}

ProbeResult hidingKey(ProbeResult result, const QString &apiKey)
{
    // Both fields can quote the server's reply, which may echo the key, so both are filtered.
    result.detail = withoutKey(result.detail, apiKey);
    result.log = withoutKey(result.log, apiKey);
    return result;
}

} // namespace

QCoro::Task<ProbeResult> DiagProbes::openRouterKeyDirect(QString apiKey, Endpoints endpoints, CancelToken token)
{
    HttpRequest request = keyedRequest("GET", endpoints.openRouterApi, QStringLiteral("/api/v1/key"), apiKey);
    const HttpReply reply = co_await httpSend(std::move(request), token);
    co_return hidingKey(judgeKey(reply), apiKey);
}

QCoro::Task<ProbeResult> DiagProbes::basicChatCompletion(QString apiKey, Endpoints endpoints, CancelToken token)
{
    HttpRequest request = keyedRequest("POST", endpoints.openRouterApi, QStringLiteral("/api/v1/chat/completions"),
                                       apiKey);
    setJsonBody(request, chatBody());
    request.headers.append({QByteArrayLiteral("HTTP-Referer"), QByteArrayLiteral("VELK-Diags")});
    request.headers.append({QByteArrayLiteral("X-Title"), QByteArrayLiteral("VELK Diags")});
    const HttpReply reply = co_await httpSend(std::move(request), token);
    co_return hidingKey(judgeChat(reply), apiKey);
}

} // namespace velk
