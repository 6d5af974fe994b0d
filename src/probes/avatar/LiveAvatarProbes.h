#pragma once

#include "common/Cancellation.h"
#include "common/Endpoints.h"
#include "common/ProbeResult.h"

#include <QString>

#include <QCoroTask>

#include <optional>
#include <stdexcept>

namespace velk {

// The LiveAvatar REST calls: the session token, a sandbox streaming session's
// start and its stop. The user's key goes only into the "X-API-KEY" header;
// a key with a control character is refused with InvalidApiKeyError before
// anything is sent. Session and client tokens never reach a log: reply bodies
// are logged with every "...token" value redacted and the API key masked.
namespace DiagProbes {

// A started sandbox session: what a later stop needs and where to talk to it.
struct LiveAvatarBootstrapResult {
    QString sessionId;
    QString sessionToken;
    QString livekitURL;
    QString livekitClientToken;
    // The session's speak WebSocket; absent when the service gave only an agent token.
    std::optional<QString> wsURL;
    std::optional<QString> livekitAgentToken;
};

struct LiveAvatarBootstrap {
    LiveAvatarBootstrapResult session;
    // The requests and their (redacted) replies, one per line.
    QString log;
};

// The service answered, but not with something usable. The description is
// the text the row shows.
class LiveAvatarError : public std::runtime_error {
public:
    explicit LiveAvatarError(const QString &description) : std::runtime_error(description.toStdString()) {}
};

// POST /v1/sessions/token for a sandbox session (8 s), judged by the status
// alone: 2xx connected, 401/403 or an "Invalid API key" body the
// rejected-key hint, anything else the plain status. The log is the first
// 600 bytes of the body. Transfer failures are thrown (HttpError).
QCoro::Task<ProbeResult> liveAvatarTokenProbe(QString apiKey, Endpoints endpoints = Endpoints::production(),
                                              CancelToken token = {});

// Token request, then start request. Every failure is thrown: HttpError for
// a transfer, LiveAvatarError for a reply that cannot be used. A start reply
// that cannot be used first stops the new session (best effort).
QCoro::Task<LiveAvatarBootstrap>
liveAvatarSessionBootstrap(QString apiKey, Endpoints endpoints = Endpoints::production(), CancelToken token = {});

// POST /v1/sessions/stop; any reply counts, only a transfer failure is thrown.
QCoro::Task<void> liveAvatarStopSession(QString sessionId, QString sessionToken,
                                        Endpoints endpoints = Endpoints::production(), CancelToken token = {});

// Bootstrap, then stop. Returns only with ok true; every failure is thrown.
QCoro::Task<ProbeResult> liveAvatarStartProbe(QString apiKey, Endpoints endpoints = Endpoints::production(),
                                              CancelToken token = {});

// The judging halves.
ProbeResult judgeLiveAvatarToken(int status, const QString &bodyText, const QString &webHost);
// The record from the two replies, or the error text the bootstrap throws
// (together with whether a stop must be sent first).
struct StartJudgement {
    std::optional<LiveAvatarBootstrapResult> session;
    QString error;
};
StartJudgement judgeLiveAvatarStart(int status, const QByteArray &body, QString sessionId, QString sessionToken);

} // namespace DiagProbes

} // namespace velk
