#pragma once

#include "common/Cancellation.h"
#include "common/Endpoints.h"
#include "common/ProbeResult.h"

#include <QNetworkProxy>
#include <QString>

#include <QCoroTask>

#include <optional>

namespace velk {

// How an avatar WebSocket attempt may be routed: through the given HTTP
// proxy (CONNECT), or, when none is given, the app's proxy for the address
// (proxyForUrl; loopback never uses one).
struct AvatarSocketRoute {
    std::optional<QNetworkProxy> proxy;
};

// One attempt to open a secure WebSocket to the avatar signalling host:
// whether it opens, or a corporate proxy or a TLS interceptor stands in the
// way. Each attempt settles exactly once, by the first of: a bad address,
// the open, a close, a failure or the one-shot time-out. Certificates are
// always verified; a failed verification is a TLS failure with the
// certificate's issuer in the log.
class DiagHeyGenSignalingSession {
public:
    struct Result {
        // Opened, closed without corporate-block words, or the upgrade got
        // an HTTP 4xx other than 403.
        bool reachable = false;
        bool corpBlocked = false;
        bool tlsFailed = false;
        QString detail;
        // The evidence, one event per line; the last line is the detail.
        QString log;
    };

    // `origin` is sent as the "Origin" header. Never throws; a cancelled
    // token settles the attempt as a failure.
    static QCoro::Task<Result> probe(QString urlString, double timeoutSeconds, QString origin,
                                     AvatarSocketRoute route = {}, CancelToken token = {});

    // The corporate-block test: the text, lower-cased, holds "403", "access
    // denied", "blue coat", "cloud services ca" or "denied by".
    static bool looksLikeCorpBlock(const QString &text);
};

// One attempt to open a LiveAvatar session's speak WebSocket and read until
// a text message reports {"type":"session.state_updated","state":"connected"}
// (the state in any letter case). Settles like the signalling session.
class DiagLiveAvatarSpeakSession {
public:
    struct Result {
        bool connected = false;
        bool corpBlocked = false;
        bool tlsFailed = false;
        QString detail;
        QString log;
    };

    static QCoro::Task<Result> probe(QString urlString, double timeoutSeconds, QString origin,
                                     AvatarSocketRoute route = {}, CancelToken token = {});
};

namespace DiagProbes {

// Whether this machine reaches the avatar signalling host: a TCP connect to
// its port (3 s), then a WebSocket handshake with it (6 s). Never throws.
QCoro::Task<ProbeResult> heyGenSignalingProbe(Endpoints endpoints = Endpoints::production(), CancelToken token = {},
                                              AvatarSocketRoute route = {});

// Whether a session's speak WebSocket opens and reports the session as
// connected within timeoutSeconds. Never throws.
QCoro::Task<ProbeResult> liveAvatarSpeakSessionProbe(QString wsURL, double timeoutSeconds = 12,
                                                     Endpoints endpoints = Endpoints::production(),
                                                     CancelToken token = {}, AvatarSocketRoute route = {});

// The judging halves: the host named in the texts and the session's result.
ProbeResult judgeSignaling(const QString &host, const DiagHeyGenSignalingSession::Result &session);
ProbeResult judgeSpeakSession(const QString &signalingHost, const DiagLiveAvatarSpeakSession::Result &session);

// The "Origin" both attempts send: the LiveAvatar web app's origin.
QString liveAvatarOrigin(const Endpoints &endpoints);

} // namespace DiagProbes

} // namespace velk
