/*
 * Turns the replies to room creation and token issue into verdicts with ready-made log lines.
 * Nothing is sent here; the status decides the creation step, while the token step relies on
 * readIssuedToken.
 */
#include "VoiceRoomSteps.h"

#include "common/Redact.h"
#include "common/Text.h"

namespace velk::voiceRooms {

namespace {

constexpr qsizetype kTokenReplyBytes = 500;

} // namespace

QString BodyExcerpt::of(const QByteArray &body) const
{
    const QString text = bodyPrefix(body, bytes);
    return redacted ? redactSecrets(text) : text;
}

CreateVerdict judgeCreateReply(const HttpReply &reply, const QString &roomName, BodyExcerpt excerpt)
{
    CreateVerdict verdict;
    verdict.ok = reply.status == 200;
    verdict.lines << requestLogLine("POST", QStringLiteral("/voice/rooms"), reply.status) + QStringLiteral(" room=")
            + roomName
                  << excerpt.of(reply.body);
    return verdict;
}

// The missing token is tested first, so a 200 reply whose body holds no usable token reads "Token
// HTTP 200". The url is the caller's argument, not the one inside issued.
std::optional<QString> TokenVerdict::failure(const QString &url) const
{
    if (!issued)
        return QStringLiteral("Token HTTP %1").arg(status);
    if (url.isEmpty())
        return QStringLiteral("Token OK but LiveKit url missing");
    return std::nullopt;
}

TokenVerdict judgeTokenReply(const HttpReply &reply)
{
    TokenVerdict verdict;
    verdict.status = reply.status;
    verdict.issued = readIssuedToken(reply.status, reply.body);
    verdict.line = requestLogLine("POST", QStringLiteral("/voice/tokens"), reply.status);
    // The excerpt is fixed here and redacted, whereas judgeCreateReply lets its caller choose.
    verdict.replyText = BodyExcerpt{kTokenReplyBytes, true}.of(reply.body);
    return verdict;
}

QString tokenLine(const QString &url, const QString &token)
{
    // A url with a query (which may carry credentials) keeps only its path.
    return QStringLiteral("token url=") + (url.isEmpty() ? QStringLiteral("(missing)") : redactSecrets(url))
        + QStringLiteral(" len=") + QString::number(text::graphemeCount(token));
}

} // namespace velk::voiceRooms
