#pragma once

#include "VoiceRoomRequests.h"
#include "common/Http.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// The judging and logging of the room steps every caller goes through before
// a room is joined: the room's creation and the participant token. Callers
// send the requests (each by its own error convention) and judge the replies
// here, so a reply is read and its log lines written the same way everywhere.
namespace velk::voiceRooms {

// How a log shows a reply body: its first `bytes` bytes, with token values
// redacted when `redacted`.
struct BodyExcerpt {
    qsizetype bytes = 0;
    bool redacted = false;

    QString of(const QByteArray &body) const;
};

// A POST /voice/rooms reply: passes on 200 only. Its lines are
// "POST /voice/rooms → <status> room=<room>" and the body excerpt.
struct CreateVerdict {
    bool ok = false;
    QStringList lines;
};
CreateVerdict judgeCreateReply(const HttpReply &reply, const QString &roomName, BodyExcerpt excerpt);

// A POST /voice/tokens reply.
struct TokenVerdict {
    int status = 0;
    // What readIssuedToken found.
    std::optional<IssuedToken> issued;
    // "POST /voice/tokens → <status>".
    QString line;
    // The reply's first 500 bytes with token values redacted: what a log may
    // show of a token reply.
    QString replyText;

    // Why the reply gives nothing to connect to at `url` (the issued url as
    // the caller reads it): "Token HTTP <status>" without a token, "Token OK
    // but LiveKit url missing" when `url` is empty; none when it does.
    std::optional<QString> failure(const QString &url) const;
};
TokenVerdict judgeTokenReply(const HttpReply &reply);

// "token url=<url up to its path, or (missing)> len=<characters of the token>".
// The token itself never enters a log.
QString tokenLine(const QString &url, const QString &token);

} // namespace velk::voiceRooms
