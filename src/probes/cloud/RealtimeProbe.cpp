// The Realtime round trip: a WebSocket to the OpenAI API host, a session
// for text output, one user message, one response.
#include "RealtimeProbe.h"
#include "OpenAIProbes.h"

#include "probes/KeyedRequest.h"

#include "common/Redact.h"
#include "common/Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

#include <chrono>
#include <exception>

namespace velk {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Three separate limits: one for connecting, one for the whole exchange, counted from after open()
// returns, and one for each single wait.
constexpr auto kConnectTimeout = 8s;
constexpr auto kDeadline = 8s;
constexpr auto kReceiveTimeout = 5s;
constexpr qsizetype kRawErrorChars = 200;

const QLatin1StringView kModel("gpt-realtime");

bool isOneOf(const QString &type, std::initializer_list<const char *> types)
{
    // The match is exact and case-sensitive; a type that merely starts with a listed name does not
    // count.
    for (const char *t : types) {
        if (type == QLatin1StringView(t))
            return true;
    }
    return false;
}

QJsonArray textOnly()
{
    return QJsonArray{QStringLiteral("text")};
}

// wss:// (ws:// for a plain http base) + the API host + the Realtime path.
QUrl realtimeURL(const QUrl &api)
{
    QUrl url = api;
    // Only a plain "http" base gives an unencrypted socket; any other scheme becomes "wss". Host
    // and port stay those of the base, while its path and query are replaced.
    url.setScheme(api.scheme() == QLatin1String("http") ? QStringLiteral("ws") : QStringLiteral("wss"));
    url.setPath(QStringLiteral("/v1/realtime"));
    url.setQuery(QStringLiteral("model=") + kModel);
    return url;
}

// Writes one client event as a compact JSON text message.
void sendJSON(WebSocketSession &socket, const QJsonObject &event)
{
    socket.sendText(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
}

} // namespace

QJsonObject RealtimeConversation::sessionUpdate()
{
    const QJsonObject session{{QStringLiteral("type"), QStringLiteral("realtime")},
                              {QStringLiteral("model"), QString(kModel)},
                              {QStringLiteral("instructions"),
                               QStringLiteral("Reply with exactly VELK_OK and nothing else.")},
                              {QStringLiteral("output_modalities"), textOnly()}};
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("session.update")},
                       {QStringLiteral("session"), session}};
}

QJsonObject RealtimeConversation::userMessage()
{
    const QJsonObject content{{QStringLiteral("type"), QStringLiteral("input_text")},
                              {QStringLiteral("text"), QStringLiteral("Say VELK_OK")}};
    const QJsonObject item{{QStringLiteral("type"), QStringLiteral("message")},
                           {QStringLiteral("role"), QStringLiteral("user")},
                           {QStringLiteral("content"), QJsonArray{content}}};
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("conversation.item.create")},
                       {QStringLiteral("item"), item}};
}

QJsonObject RealtimeConversation::responseRequest()
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("response.create")},
                       {QStringLiteral("response"), QJsonObject{{QStringLiteral("output_modalities"), textOnly()}}}};
}

RealtimeConversation::Step RealtimeConversation::onMessage(const WebSocketMessage &message)
{
    // A binary message is read as UTF-8 text (nothing when it is not).
    QString text = message.text;
    if (message.binary)
        text = message.data.isValidUtf8() ? QString::fromUtf8(message.data) : QString();
    // Text that does not parse gives a null document, whose object() is empty, so the checks below
    // also cover broken JSON and empty text.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    const QJsonValue type = document.object().value(QLatin1StringView("type"));
    if (!document.isObject() || !type.isString())
        return {};
    // Logged before the event is handled, so types that onEvent ignores still show up in the log.
    m_log << QStringLiteral("\u2190 ") + type.toString();
    return onEvent(type.toString(), document.object(), text);
}

RealtimeConversation::Step RealtimeConversation::onEvent(const QString &type, const QJsonObject &event,
                                                         const QString &text)
{
    if (type == QLatin1String("error")) {
        // The message is sought at error.message; if a step is missing, the start of the raw event
        // is used instead, redacted before it is cut to 200 graphemes so that no secret is split.
        const QJsonValue message =
            event.value(QLatin1StringView("error")).toObject().value(QLatin1StringView("message"));
        m_failure = message.isString() ? message.toString()
                                       : text::graphemeLeft(redactHeldSecrets(text), kRawErrorChars);
        return Step{{}, true};
    }
    if (isOneOf(type, {"session.created", "session.updated"})) {
        // The two flags count session events and do not look at which of the two types came. The
        // first event yields the session update, the second the message and the response request,
        // and later ones nothing, so nothing is sent twice.
        if (!m_sessionUpdated) {
            m_sessionUpdated = true;
            return Step{{sessionUpdate()}, false};
        }
        if (!m_requestSent) {
            m_requestSent = true;
            return Step{{userMessage(), responseRequest()}, false};
        }
        return {};
    }
    // A finished response ends the talk at once.
    if (isOneOf(type, {"response.done", "response.output_text.done", "response.text.done"})) {
        m_replied = true;
        return Step{{}, true};
    }
    // Partial output already proves a reply but does not stop the loop, which goes on to wait for
    // a finishing event. If that never comes, the result is still ok.
    if (isOneOf(type,
                {"response.output_item.done", "response.content_part.done", "response.output_text.delta",
                 "response.text.delta"}))
        m_replied = true;
    return {};
}

void RealtimeConversation::sent(const QJsonObject &event)
{
    const QJsonValue type = event.value(QLatin1StringView("type"));
    m_log << QStringLiteral("\u2192 ") + (type.isString() ? type.toString() : QStringLiteral("?"));
}

void RealtimeConversation::receiveFailed(const QString &description)
{
    // Recorded even after partial output; result() looks at the reply flag first.
    m_failure = description;
}

ProbeResult RealtimeConversation::result() const
{
    ProbeResult result;
    result.log = joinLog(m_log);
    // The order matters: a reply outweighs a later error or timeout, and a recorded failure
    // outweighs the two general texts. Those remain for a talk that ran out of time without
    // either, split by whether a session event was ever seen.
    if (m_replied) {
        result.ok = true;
        result.detail = QStringLiteral("Realtime GA session replied");
    } else if (m_failure) {
        result.detail = *m_failure;
    } else if (m_sessionUpdated) {
        result.detail = QStringLiteral("Session opened but no response before timeout");
    } else {
        result.detail = QStringLiteral("No session.created/updated from Realtime");
    }
    return result;
}

QCoro::Task<ProbeResult> DiagProbes::realtimeTextRoundTrip(QString apiKey, Endpoints endpoints, CancelToken token)
{
    WebSocketOptions options;
    // The header is built before the socket opens, so a refused key ends the probe before any
    // connection.
    options.headers.append({QByteArrayLiteral("Authorization"), bearerAuthorization(apiKey)});
    options.connectTimeout = kConnectTimeout;
    WebSocketSession socket;
    socket.open(realtimeURL(endpoints.openAIApi), options);

    RealtimeConversation conversation;
    const auto deadline = Clock::now() + kDeadline;
    std::exception_ptr sendError;
    for (;;) {
        WebSocketMessage message;
        try {
            // Only WebSocketError becomes a result, with its text as the failure; any other
            // exception leaves the probe from here.
            message = co_await socket.receive(kReceiveTimeout, token);
        } catch (const WebSocketError &e) {
            conversation.receiveFailed(QString::fromUtf8(e.what()));
            break;
        }
        const RealtimeConversation::Step step = conversation.onMessage(message);
        try {
            // The events go out in list order, so the user message precedes the request for a
            // response to it. Each is logged only after its send returned, so an event that failed
            // to go out has no line.
            for (const QJsonObject &event : step.send) {
                sendJSON(socket, event);
                conversation.sent(event);
            }
        } catch (...) {
            // The exception is kept for later because the socket must be closed first, and C++
            // does not allow co_await inside a catch handler.
            sendError = std::current_exception();
            break;
        }
        // The deadline is looked at only between messages. After one handled at 7 s the loop waits
        // again, for up to 5 s more.
        if (step.stop || Clock::now() >= deadline)
            break;
    }

    // Every way out of the loop by break comes through here, so the close precedes both the
    // rethrow and the result.
    co_await socket.close(kCloseGoingAway);
    if (sendError)
        std::rethrow_exception(sendError);
    ProbeResult result = conversation.result();
    // An error text from the server may quote the key, so it is removed from the detail.
    result.detail = withoutKey(result.detail, apiKey);
    co_return result;
}

} // namespace velk
