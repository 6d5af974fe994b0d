// The probes of the gateway's voice-room REST interface.
#include "VoiceRoomProbes.h"

#include "common/Async.h"
#include "common/Json.h"
#include "gatewayapi/VoiceRoomRequests.h"
#include "gatewayapi/VoiceRoomSteps.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <chrono>

namespace velk {

namespace {

using namespace std::chrono_literals;

// These limits apply to logged text only; judging reads the whole body.
constexpr qsizetype kListLogBytes = 1200;
constexpr voiceRooms::BodyExcerpt kCreateExcerpt{600, false};
constexpr qsizetype kDeleteLogBytes = 200;
constexpr qsizetype kSequenceLogBytes = 500;

constexpr auto kVerifyPause = 200ms;
constexpr auto kSequencePause = 150ms;

const QString kParticipantName = QStringLiteral("VELK Diags");
const QString kSessionModel = QStringLiteral("gpt-realtime");
const QString kSessionInstructions = QStringLiteral("You are VELK Diags. Reply briefly.");

// The joined log followed by one more line: a failing reply's body text.
QString logWithBody(const QStringList &lines, const QString &bodyText)
{
    // The body goes last, after the request lines, so that a long reply does not push them apart.
    return joinLog(lines) + QLatin1Char('\n') + bodyText;
}

QString stringMember(const QJsonObject &object, QLatin1StringView key, const QString &fallback = {})
{
    // A member of another type, such as a number or null, is treated like a missing one and gives
    // the fallback.
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}

// One verdict of a sequence step: the lines it adds to the log and, when it
// failed, the detail and the reply's body text that ends the log.
struct StepVerdict {
    // Starts as failed, so a judge that returns early needs to set only the detail and the log
    // parts.
    bool ok = false;
    QString detail;
    QStringList lines;
    QString bodyText;
};

StepVerdict judgeCreate(const HttpReply &reply, const QString &roomName)
{
    const voiceRooms::CreateVerdict judged = voiceRooms::judgeCreateReply(reply, roomName, kCreateExcerpt);
    StepVerdict verdict;
    verdict.lines << judged.lines;
    if (judged.ok) {
        // The reply is parsed again only for the log line. A body that is no object just omits
        // that line and does not undo the success; a missing room_name is logged as the name that
        // was asked for.
        if (const auto object = parseJsonObject(reply.body)) {
            verdict.lines << QStringLiteral("created name=")
                    + stringMember(*object, QLatin1StringView("room_name"), roomName) + QStringLiteral(" sid=")
                    + stringMember(*object, QLatin1StringView("room_sid"));
        }
        verdict.ok = true;
        verdict.detail = QStringLiteral("created ") + roomName;
        return verdict;
    }
    // The gateway's own explanation is added when the body holds one, giving for example "Create
    // room HTTP 503: " and that text. bodyText stays empty, and callers end a failed creation with
    // the joined lines alone.
    verdict.detail = QStringLiteral("Create room HTTP %1").arg(reply.status);
    if (const auto detail = voiceRooms::readReplyDetail(reply.body))
        verdict.detail += QStringLiteral(": ") + *detail;
    return verdict;
}

// The token reply. Its body text is logged only with its token values
// redacted: a token must never reach a log.
StepVerdict judgeToken(const HttpReply &reply)
{
    const voiceRooms::TokenVerdict judged = voiceRooms::judgeTokenReply(reply);
    StepVerdict verdict;
    verdict.bodyText = judged.replyText;
    verdict.lines << judged.line;
    // The url is taken as received; a token without one is still logged.
    const QString url = judged.issued ? judged.issued->url : QString();
    // Logged before the verdict, so a token reply that is then refused still shows what it
    // contained.
    if (judged.issued)
        verdict.lines << voiceRooms::tokenLine(url, judged.issued->token);
    // failure() gives a text for a refused reply and nothing for a usable one. The token itself is
    // not handed on: the later steps do not need it.
    if (const auto failure = judged.failure(url)) {
        verdict.detail = *failure;
        return verdict;
    }
    verdict.ok = true;
    return verdict;
}

StepVerdict judgeSessionStart(const HttpReply &reply)
{
    StepVerdict verdict;
    verdict.bodyText = bodyPrefix(reply.body, kSequenceLogBytes);
    // The request line is added for every status. The body becomes a line of its own only on
    // success; on failure the caller appends it through logWithBody, so it appears once either
    // way.
    verdict.lines << requestLogLine("POST", QStringLiteral("/voice/sessions/start"), reply.status);
    if (reply.status != 200) {
        verdict.detail = QStringLiteral("sessions/start HTTP %1").arg(reply.status);
        return verdict;
    }
    verdict.lines << verdict.bodyText;
    verdict.ok = true;
    return verdict;
}

bool listedWith(const DiagProbes::VoiceRoomList &list, const QString &roomName)
{
    // A failed listing counts as not listed, whatever its names hold.
    return list.ok && list.names.contains(roomName);
}

// Creates a room; appends the request lines to the log.
QCoro::Task<StepVerdict> postCreateRoom(QString baseURL, QString roomName, QStringList &log, CancelToken token)
{
    // The log is the caller's own list, taken by reference, so the caller must keep it alive until
    // this task is done; both callers await it at once. If the request throws, no line is added.
    const HttpReply reply = co_await httpSend(voiceRooms::createRoom(baseURL, roomName), token);
    StepVerdict verdict = judgeCreate(reply, roomName);
    log << verdict.lines;
    co_return verdict;
}

// Deletes a room and logs the reply's status and start. Never fails: when
// nothing comes back the room stays to the gateway and no line is written.
QCoro::Task<void> deleteVoiceRoom(QString baseURL, QString roomName, QStringList &log, CancelToken token)
{
    // The catch takes everything, cancellation included, so the clean-up cannot replace the
    // verdict its caller is about to return.
    try {
        const HttpReply reply = co_await httpSend(voiceRooms::deleteRoom(baseURL, roomName), token);
        log << requestLogLine("DELETE", QStringLiteral("/voice/rooms"), reply.status) + QLatin1Char(' ')
                + bodyPrefix(reply.body, kDeleteLogBytes);
    } catch (...) {
    }
}

// The pauses between creating and listing a room run their length even when
// the probe is cancelled; the next request then ends the probe.
QCoro::Task<void> pause(std::chrono::milliseconds duration, CancelToken token)
{
    co_await sleepUnlessCancelled(duration, std::move(token));
}

} // namespace

DiagProbes::VoiceRoomList DiagProbes::judgeRoomList(const HttpReply &reply)
{
    VoiceRoomList result;
    result.log = bodyPrefix(reply.body, kListLogBytes);
    if (reply.status != 200) {
        result.detail = QStringLiteral("GET /voice/rooms HTTP %1").arg(reply.status);
        return result;
    }
    // Parsed from the whole body, so a long list is counted in full although only its first 1200
    // bytes are logged.
    const auto object = parseJsonObject(reply.body);
    if (!object) {
        result.detail = QStringLiteral("Could not decode /voice/rooms");
        return result;
    }
    const QJsonValue roomsValue = object->value(QLatin1StringView("rooms"));
    // A missing "rooms", or one that is no array, is read as an empty list and not as an error.
    const QJsonArray rooms = roomsValue.isArray() ? roomsValue.toArray() : QJsonArray();
    // One entry that is no object discards the names of all the others: the probe then passes with
    // "Listed 0 room(s)".
    const bool allObjects = std::all_of(rooms.begin(), rooms.end(),
                                        [](const QJsonValue &room) { return room.isObject(); });
    if (allObjects) {
        for (const QJsonValue &room : rooms) {
            const QJsonObject entry = room.toObject();
            const QJsonValue name = entry.value(QLatin1StringView("name"));
            const QJsonValue roomName = entry.value(QLatin1StringView("room_name"));
            // "name" wins over "room_name". An entry with neither as text is skipped and not
            // counted, so three objects of which one has no name give "Listed 2 room(s)".
            if (name.isString())
                result.names << name.toString();
            else if (roomName.isString())
                result.names << roomName.toString();
        }
    }
    result.ok = true;
    result.detail = QStringLiteral("Listed %1 room(s)").arg(result.names.size());
    return result;
}

QString DiagProbes::newRoomName(const QString &prefix)
{
    // The random part keeps separate runs apart, so a room left over from an earlier run is not
    // taken for the new one.
    return prefix + voiceRooms::uuidPrefix(8);
}

QCoro::Task<DiagProbes::VoiceRoomList> DiagProbes::listVoiceRooms(QString baseURL, CancelToken token)
{
    const HttpReply reply = co_await httpSend(voiceRooms::listRooms(baseURL), token);
    co_return judgeRoomList(reply);
}

QCoro::Task<ProbeResult> DiagProbes::createRoomAndVerifyListed(QString baseURL, CancelToken token)
{
    const QString room = newRoomName(QStringLiteral("diags-verify-"));
    QStringList log;

    // When creation fails there is nothing to clean up, so this is the one early end without a
    // delete.
    const StepVerdict created = co_await postCreateRoom(baseURL, room, log, token);
    if (!created.ok)
        co_return ProbeResult{false, created.detail, joinLog(log)};

    co_await pause(kVerifyPause, token);
    const VoiceRoomList listed = co_await listVoiceRooms(baseURL, token);
    // The line is written before the delete so that the log keeps the order of the requests. A
    // failed listing shows "fail" in place of its status and has no names; its own detail is
    // returned below.
    log << QStringLiteral("GET /voice/rooms \u2192 ") + (listed.ok ? QStringLiteral("200") : QStringLiteral("fail"))
            + QStringLiteral(" names=") + listed.names.join(QLatin1Char(','));
    // The room is removed before the listing is judged, so passing and failing verdicts share one
    // delete. The names were read earlier and are not affected.
    co_await deleteVoiceRoom(baseURL, room, log, token);

    if (!listed.ok)
        co_return ProbeResult{false, listed.detail, logWithBody(log, listed.log)};
    // The name compared is the one requested here, not the one in the create reply.
    if (!listed.names.contains(room)) {
        co_return ProbeResult{false,
                              QStringLiteral("Created ") + room
                                  + QStringLiteral(" but it was missing from GET /voice/rooms"),
                              logWithBody(log, listed.log)};
    }
    co_return ProbeResult{true, QStringLiteral("Room ") + room + QStringLiteral(" created and listed"), joinLog(log)};
}

QCoro::Task<ProbeResult> DiagProbes::plenClientRoomSequence(QString baseURL, bool verifyListed, CancelToken token)
{
    // Room and identity are chosen once and used by each later step, so the token and the session
    // refer to the room just created.
    const QString room = newRoomName(QStringLiteral("diags-"));
    const QString identity = QStringLiteral("diags-client-") + voiceRooms::uuidPrefix(6);
    QStringList log;

    const StepVerdict created = co_await postCreateRoom(baseURL, room, log, token);
    if (!created.ok)
        co_return ProbeResult{false, created.detail, joinLog(log)};

    // Without verifyListed the sequence is create, token, session start and delete; both listings
    // and the pause are left out.
    if (verifyListed) {
        co_await pause(kSequencePause, token);
        const VoiceRoomList listed = co_await listVoiceRooms(baseURL, token);
        log << QStringLiteral("list after create: ") + listed.names.join(QLatin1Char(','));
        if (!listedWith(listed, room)) {
            // Once the room exists, each failing verdict deletes it before returning, and the
            // delete line comes ahead of the reply's body text in the log. A new step placed in
            // between must do the same.
            co_await deleteVoiceRoom(baseURL, room, log, token);
            co_return ProbeResult{false, QStringLiteral("Room missing from list after create (Plen would fail join)"),
                                  logWithBody(log, listed.log)};
        }
    }

    const HttpReply tokenReply = co_await httpSend(voiceRooms::issueToken(baseURL, room, identity, kParticipantName),
                                                   token);
    const StepVerdict issued = judgeToken(tokenReply);
    // The lines are added before the verdict is looked at, so a failing step is logged too.
    log << issued.lines;
    if (!issued.ok) {
        co_await deleteVoiceRoom(baseURL, room, log, token);
        co_return ProbeResult{false, issued.detail, logWithBody(log, issued.bodyText)};
    }

    // Built apart from the co_await: GCC 12 mishandles braced temporaries inside one.
    const voiceRooms::VoiceSessionStart session{room, kSessionModel, kSessionInstructions};
    // Room, model and instructions travel in this request; it is moved into the send below and
    // must not be used after that.
    HttpRequest sessionRequest = voiceRooms::startVoiceSession(baseURL, session);
    const HttpReply sessionReply = co_await httpSend(std::move(sessionRequest), token);
    const StepVerdict started = judgeSessionStart(sessionReply);
    log << started.lines;
    if (!started.ok) {
        co_await deleteVoiceRoom(baseURL, room, log, token);
        co_return ProbeResult{false, started.detail, logWithBody(log, started.bodyText)};
    }

    if (verifyListed) {
        // The second listing shows whether the room outlived the session start. It follows without
        // a pause and must come before the delete, which would remove the room being looked for.
        const VoiceRoomList listed = co_await listVoiceRooms(baseURL, token);
        log << QStringLiteral("list after session start: ") + listed.names.join(QLatin1Char(','));
        co_await deleteVoiceRoom(baseURL, room, log, token);
        // judgeRoomList fills in names only for a successful listing, so a failed one also ends
        // here as a vanished room.
        if (!listed.names.contains(room))
            co_return ProbeResult{false, QStringLiteral("Room vanished after sessions/start"), joinLog(log)};
    } else {
        co_await deleteVoiceRoom(baseURL, room, log, token);
    }
    co_return ProbeResult{true, QStringLiteral("Client sequence OK for ") + room, joinLog(log)};
}

} // namespace velk
