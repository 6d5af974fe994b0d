/*
 * Carries out the gateway requests around a probe's room and turns each outcome into log lines and
 * a reason instead of an exception. Every request passes through one send helper, which converts a
 * failed transfer into text. The credentials step creates the room first and then asks for its
 * token; if the token cannot be used, it deletes the room again before it returns. After a room
 * task, finishRoundTrip closes the log and queues the delete, so the result does not wait for it.
 */
#include "RoomGateway.h"

#include "common/Http.h"
#include "gatewayapi/VoiceRoomSteps.h"

namespace velk::DiagLiveKitClient {

namespace {

// Reply bodies as the logs show them: cut, and with their token values redacted.
constexpr voiceRooms::BodyExcerpt kCreateExcerpt{500, true};
constexpr voiceRooms::BodyExcerpt kSessionExcerpt{400, true};
constexpr voiceRooms::BodyExcerpt kDeleteExcerpt{200, true};

QString describe(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// Sends one request; a failed transfer comes back as its description.
struct Sent {
    // Empty exactly when the transfer threw; callers test this before they read the reply, and
    // error then holds the text.
    std::optional<HttpReply> reply;
    QString error;
    bool invalidURL = false;
};

QCoro::Task<Sent> send(HttpRequest request)
{
    Sent sent;
    try {
        sent.reply = co_await httpSend(std::move(request));
    } catch (const HttpError &e) {
        // HttpError is caught ahead of the general handler because only it carries a kind. The
        // invalid URL flag lets deleteRoom report a skipped request rather than a failed one.
        sent.error = describe(e);
        sent.invalidURL = e.kind() == HttpError::Kind::InvalidUrl;
    } catch (const std::exception &e) {
        sent.error = describe(e);
    }
    co_return sent;
}

} // namespace

ProbeResult CredentialStep::failureResult(Report report) const
{
    if (report == Report::DetailApart) {
        QString log = joinLog(lines);
        // Only these two failures come after a token reply was read, so only they have reply text
        // to add.
        if (failure == Failure::TokenWithoutURL || failure == Failure::TokenRefused)
            log += QLatin1Char('\n') + tokenReplyText;
        return ProbeResult{false, detail, log};
    }
    // A refused token gets the reply as a second line of the reason. A token without a url keeps
    // just the detail here, unlike in the DetailApart form.
    const QString reason = failure == Failure::TokenRefused ? detail + QLatin1Char('\n') + tokenReplyText : detail;
    QStringList log = lines;
    log << reason;
    return ProbeResult{false, reason, joinLog(log)};
}

// Each early return sets failure and detail and leaves credentials empty; only the path that
// passes every check fills them.
QCoro::Task<CredentialStep> requestRoomAndToken(QString baseURL, RoomNames names)
{
    using Failure = CredentialStep::Failure;
    CredentialStep step;

    const Sent created = co_await send(voiceRooms::createRoom(baseURL, names.room));
    if (!created.reply) {
        step.failure = Failure::CreateFailed;
        step.detail = QStringLiteral("Create room: ") + created.error;
        co_return step;
    }
    const voiceRooms::CreateVerdict creation = voiceRooms::judgeCreateReply(*created.reply, names.room, kCreateExcerpt);
    // Kept before the verdict is tested, so a refused creation still shows its lines.
    step.lines << creation.lines;
    if (!creation.ok) {
        step.failure = Failure::CreateRefused;
        // Prefers the gateway's own detail text. Without one, a status of 503 reads "Create room
        // HTTP 503".
        step.detail =
            httpDetail(created.reply->body).value_or(QStringLiteral("Create room HTTP %1").arg(created.reply->status));
        co_return step;
    }

    HttpRequest tokenRequest = voiceRooms::issueToken(baseURL, names.room, names.identity, names.participantName);
    const Sent issued = co_await send(std::move(tokenRequest));
    if (!issued.reply) {
        // From here on the room exists on the gateway, so a failure must delete it. The delete is
        // awaited so that its line can be part of this step's log.
        step.lines << co_await deleteRoom(baseURL, names.room);
        step.failure = Failure::TokenFailed;
        step.detail = QStringLiteral("Token: ") + issued.error;
        co_return step;
    }
    const voiceRooms::TokenVerdict token = voiceRooms::judgeTokenReply(*issued.reply);
    step.lines << token.line;
    // The url is trimmed; a token without one is not logged.
    const QString url = token.issued ? token.issued->url.trimmed() : QString();
    // The trimmed url is what gets judged, so one made only of spaces counts as missing. The
    // success branch reads token.issued without a check and depends on failure() returning a
    // reason whenever nothing was issued.
    const std::optional<QString> failure = token.failure(url);
    if (!failure) {
        step.lines << voiceRooms::tokenLine(url, token.issued->token) + QStringLiteral(" identity=") + names.identity;
        step.credentials = RoomCredentials{url, token.issued->token};
        co_return step;
    }
    step.tokenReplyText = token.replyText;
    step.lines << co_await deleteRoom(baseURL, names.room);
    // A token that was issued can only have failed over its url at this point; otherwise the reply
    // itself was refused.
    step.failure = token.issued ? Failure::TokenWithoutURL : Failure::TokenRefused;
    step.detail = *failure;
    co_return step;
}

QCoro::Task<SessionStart> startVoiceSession(QString baseURL, voiceRooms::VoiceSessionStart start, QString label)
{
    SessionStart outcome;
    // A failed transfer sets only the error and leaves the lines empty, which callers can append
    // without a check.
    const Sent sent = co_await send(voiceRooms::startVoiceSession(baseURL, start));
    if (!sent.reply) {
        outcome.error = QStringLiteral("sessions/start: ") + sent.error;
        co_return outcome;
    }
    outcome.lines << QStringLiteral("POST /voice/sessions/start") + label + QStringLiteral(" \u2192 ")
            + QString::number(sent.reply->status);
    outcome.lines << kSessionExcerpt.of(sent.reply->body);
    // The status and the body excerpt are already logged by now. Other success codes, such as 201,
    // are failures too.
    if (sent.reply->status != 200)
        outcome.error = QStringLiteral("sessions/start HTTP %1").arg(sent.reply->status);
    co_return outcome;
}

voiceRooms::VoiceSessionStart voiceSession(const QString &roomName, const QString &model, const QString &instructions,
                                           std::optional<QString> backendModel)
{
    voiceRooms::VoiceSessionStart start;
    start.roomName = roomName;
    start.model = model;
    start.instructions = instructions;
    start.conversational = true;
    start.backendModel = std::move(backendModel);
    return start;
}

QCoro::Task<QString> deleteRoom(QString baseURL, QString roomName)
{
    QElapsedTimer clock;
    // Started before the request, so the logged time covers the whole exchange, failed ones
    // included.
    clock.start();
    const Sent sent = co_await send(voiceRooms::deleteRoom(baseURL, roomName));
    if (sent.invalidURL)
        co_return QStringLiteral("DELETE skipped \u2014 bad URL");
    if (!sent.reply)
        co_return QStringLiteral("DELETE /voice/rooms failed %1ms: ").arg(elapsedMs(clock)) + sent.error;
    co_return requestLogLine("DELETE", QStringLiteral("/voice/rooms"), sent.reply->status)
        + QStringLiteral(" %1ms ").arg(elapsedMs(clock)) + kDeleteExcerpt.of(sent.reply->body);
}

namespace {

// Gives the detached work a task without a result. The parameters are by value because nobody
// waits for this coroutine and the caller's strings may be gone before it ends.
QCoro::Task<void> deleteUnobserved(QString baseURL, QString roomName)
{
    (void)co_await deleteRoom(std::move(baseURL), std::move(roomName));
}

} // namespace

void queueRoomDelete(DetachedWork *detached, const QString &baseURL, const QString &roomName, QStringList &log,
                     const QString &line)
{
    log << line;
    if (detached)
        detached->start(deleteUnobserved(baseURL, roomName));
}

ProbeResult finishRoundTrip(QStringList log, const RoomTaskResult &room, const RoomProbeSetup &setup,
                            const QString &baseURL, const QString &roomName, const QElapsedTimer &started,
                            const QString &queuedLine)
{
    log << room.roomLog;
    // The data() call yields null once the owner of the detached work is gone, which
    // queueRoomDelete checks for.
    queueRoomDelete(setup.detached.data(), baseURL, roomName, log, queuedLine);
    // Measured right after queueing, so the total does not include the time the delete takes.
    log << QStringLiteral("total_ms=%1").arg(elapsedMs(started));
    return ProbeResult{room.ok, room.detail, joinLog(log)};
}

} // namespace velk::DiagLiveKitClient
