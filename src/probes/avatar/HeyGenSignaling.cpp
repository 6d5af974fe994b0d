/*
 * Tells whether the avatar signalling host and a session's speak WebSocket can be reached, and
 * separates a corporate proxy's refusal and a TLS failure from other failures. Both probes run one
 * AvatarSocketAttempt through runAttempt: start opens the socket and the timer, the socket's
 * signals feed the handlers, and the first call of finish settles the outcome. The judge functions
 * then turn the settled flags into text for the user. The signalling probe makes a plain TCP
 * connect first and skips the socket when that fails.
 */
#include "HeyGenSignaling.h"

#include "probes/TcpProbes.h"

#include "common/Async.h"
#include "common/RawWebSocket.h"
#include "common/Redact.h"
#include "common/Text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <memory>

namespace velk {

namespace {

constexpr int kSignalingTcpTimeoutSeconds = 3;
constexpr double kSignalingSocketTimeoutSeconds = 6;
// Excerpts count user-visible characters, so emoji and accents neither use
// up the words nor split.
constexpr qsizetype kMessageLogChars = 240;
constexpr qsizetype kBinaryLogChars = 120;
// A peer flooding messages cannot grow the log without end.
constexpr qsizetype kMaxLogLines = 200;

// The one-shot attempt behind both sessions; the two differ in what counts
// as success and in their texts.
class AvatarSocketAttempt : public QObject {
public:
    // Signaling asks only whether the host answers, so an opened handshake is enough. Speak needs
    // the session itself to report that it is connected.
    enum class Flavor { Signaling, Speak };

    // The outcome as finish records it. At most one of the three flags is set; with none set, the
    // attempt failed for some other reason and detail gives it.
    struct Settled {
        bool success = false;
        bool corpBlocked = false;
        bool tlsFailed = false;
        QString detail;
        QString log;
    };

    explicit AvatarSocketAttempt(Flavor flavor) : m_flavor(flavor)
    {
        m_timer.setSingleShot(true);
        // Qt's default coarse timer may be off by about 5 percent, which would be 0.3 s on a 6 s
        // limit.
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] { finish(false, false, false, timeoutText()); });
        connect(&m_socket, &RawWebSocket::opened, this, &AvatarSocketAttempt::onOpened);
        connect(&m_socket, &RawWebSocket::closed, this, &AvatarSocketAttempt::onClosed);
        connect(&m_socket, &RawWebSocket::failed, this, &AvatarSocketAttempt::onFailed);
        connect(&m_socket, &RawWebSocket::textMessage, this, &AvatarSocketAttempt::onText);
        connect(&m_socket, &RawWebSocket::binaryMessage, this, &AvatarSocketAttempt::onBinary);
    }

    void start(const QString &urlString, double timeoutSeconds, const QString &origin, const AvatarSocketRoute &route)
    {
        m_timeoutSeconds = timeoutSeconds;
        const QUrl url(urlString, QUrl::StrictMode);
        // Strict parsing rejects a malformed address instead of repairing it. The attempt then
        // settles before any socket is opened, so runAttempt must check isSettled before it waits.
        if (urlString.trimmed().isEmpty() || !url.isValid() || url.host().isEmpty()
            || (url.scheme() != QLatin1String("wss") && url.scheme() != QLatin1String("ws"))) {
            finish(false, false, false, QStringLiteral("bad URL"));
            return;
        }
        RawWebSocketOptions options;
        options.headers.append({QByteArrayLiteral("Origin"), origin.toUtf8()});
        options.proxy = route.proxy;
        append((m_flavor == Flavor::Signaling ? QStringLiteral("wss connect ") : QStringLiteral("wss session connect "))
               + redactSecrets(urlString));
        m_socket.open(url, options);
        // Rounded up so that a fraction of a millisecond is not lost: 1.2345 s becomes 1235 ms,
        // and a tiny positive timeout gives 1 ms and not 0.
        m_timer.start(std::chrono::milliseconds(qint64(std::ceil(timeoutSeconds * 1000.0))));
    }

    // The single way to end an attempt. The first call wins and later ones return at once, so a
    // timeout, a socket event and a cancellation may arrive in any order without changing the
    // verdict.
    void finish(bool success, bool corpBlocked, bool tlsFailed, const QString &detail)
    {
        if (m_settled)
            return;
        m_settled = true;
        m_receiveActive = false;
        m_timer.stop();
        // Written directly and not through append, so the verdict is in the log even when the line
        // limit is used up. The recorded log therefore has at most 202 lines: 200 events, the note
        // about further events and this one.
        m_lines << detail;
        m_socket.goAway();
        // The result is stored before the trigger fires, because the waiting coroutine reads it
        // when it wakes.
        m_result = Settled{success, corpBlocked, tlsFailed, detail, joinLog(m_lines)};
        m_done.fire();
    }

    bool isSettled() const { return m_settled; }
    Trigger *done() { return &m_done; }
    Settled result() const { return m_result; }

private:
    QString timeoutText() const
    {
        // The seconds are cut to a whole number for the text only: 6.0 reads "6s" and 2.5 reads
        // "2s".
        if (m_flavor == Flavor::Signaling)
            return QStringLiteral("timed out after %1s").arg(qint64(m_timeoutSeconds));
        return QStringLiteral("timed out waiting for session.state_updated connected");
    }

    void append(const QString &line)
    {
        // At exactly 200 lines the note goes in and makes 201. From then on neither branch applies
        // and lines are dropped.
        if (m_lines.size() < kMaxLogLines)
            m_lines << line;
        else if (m_lines.size() == kMaxLogLines)
            m_lines << QStringLiteral("\u2026 (further events not logged)");
    }

    void onOpened(const QString &protocol)
    {
        if (m_settled)
            return;
        append(QStringLiteral("wss open protocol=") + (protocol.isEmpty() ? QStringLiteral("none") : protocol));
        // The opened handshake ends a Signaling attempt. For Speak it only starts the phase in
        // which messages are read, and the timer keeps running.
        if (m_flavor == Flavor::Signaling)
            finish(true, false, false, QStringLiteral("WSS handshake opened"));
        else
            m_receiveActive = true;
    }

    void onClosed(int code, const QByteArray &reasonBytes)
    {
        // A reason that is not valid UTF-8 is treated as empty; the close code is still logged and
        // judged.
        const QString reason = reasonBytes.isValidUtf8() ? QString::fromUtf8(reasonBytes) : QString();
        append(QStringLiteral("wss closed code=%1 ").arg(code) + reason);
        if (m_settled)
            return;
        // Code and reason are judged as one text. A close with 1008 and "Denied by policy" gives
        // "1008 Denied by policy", which matches "denied by" and counts as a corporate block. An
        // ordinary close before the handshake opened still shows Signaling that the host answered,
        // while for Speak it is a failure.
        const QString text = QString::number(code) + QLatin1Char(' ') + reason;
        if (DiagHeyGenSignalingSession::looksLikeCorpBlock(text))
            finish(false, true, false, text);
        else if (m_flavor == Flavor::Signaling)
            finish(true, false, false, QStringLiteral("WSS closed without corp deny (host reachable)"));
        else
            finish(false, false, false, QStringLiteral("WSS closed before session connected"));
    }

    void onFailed(const RawWebSocketFailure &failure)
    {
        if (m_settled)
            return;
        const QString text = failure.text();
        // Set only for a Speak attempt after its handshake. From here on an HTTP status no longer
        // plays a part; the error is a block, a TLS failure by its domain and code, or a plain
        // failure.
        if (m_receiveActive) {
            append(QStringLiteral("receive error ") + text);
            if (DiagHeyGenSignalingSession::looksLikeCorpBlock(text))
                finish(false, true, false, text);
            else
                finish(false, false, failure.domain == kUrlErrorDomain && failure.code == -1200, text);
            return;
        }
        append(QStringLiteral("task error ") + text);
        // Tested before the TLS and HTTP cases, so an error text that names the blocking proxy is
        // reported as a block even when the failure is also a TLS one.
        if (DiagHeyGenSignalingSession::looksLikeCorpBlock(text)) {
            finish(false, true, false, text);
            return;
        }
        if (failure.isTlsFailure()) {
            finish(false, false, true, text);
            return;
        }
        if (failure.httpStatus != 0) {
            const QString status = QString::number(failure.httpStatus);
            append(QStringLiteral("HTTP ") + status);
            if (failure.httpStatus == 403 || DiagHeyGenSignalingSession::looksLikeCorpBlock(status)) {
                finish(false, true, false,
                       QStringLiteral("HTTP ") + status
                           + (m_flavor == Flavor::Signaling ? QStringLiteral(" from signaling host")
                                                            : QStringLiteral(" from speak WS")));
                return;
            }
            // A client error shows Signaling that the host is there, so 404 is a success for it.
            // Speak falls through to the plain failure below with the same 404, and 502 fails for
            // both. 403 never gets here, as it was taken as a block above.
            if (m_flavor == Flavor::Signaling && failure.httpStatus >= 400 && failure.httpStatus <= 499) {
                finish(true, false, false,
                       QStringLiteral("HTTP ") + status + QStringLiteral(" (host reachable; no session)"));
                return;
            }
        }
        finish(false, false, false, text);
    }

    void onText(const QString &text)
    {
        if (m_settled || !m_receiveActive)
            return;
        // The text is redacted before it is cut, so the limit of 240 characters applies to the
        // redacted form.
        const QString head = text::graphemeLeft(redactHeldSecrets(text), kMessageLogChars);
        append(QStringLiteral("\u2190 ") + head);
        // The whole message is searched and not just the logged head, so a blocking phrase after
        // the first 240 characters is still found. The detail shows only the redacted head.
        if (DiagHeyGenSignalingSession::looksLikeCorpBlock(text)) {
            finish(false, true, false, head);
            return;
        }
        // Text that is not a JSON object gives an empty object here, so both comparisons fail and
        // the attempt goes on waiting. The type must match exactly, while the state may be in any
        // case, such as "Connected".
        const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
        if (object.value(QStringLiteral("type")).toString() == QLatin1String("session.state_updated")
            && object.value(QStringLiteral("state")).toString().toLower() == QLatin1String("connected")) {
            finish(true, false, false, QStringLiteral("session.state_updated connected"));
        }
    }

    // Binary messages never decide the outcome. They are logged when they are valid UTF-8 and
    // otherwise passed over.
    void onBinary(const QByteArray &data)
    {
        if (m_settled || !m_receiveActive)
            return;
        if (data.isValidUtf8())
            append(QStringLiteral("\u2190 data ")
                   + text::graphemeLeft(redactHeldSecrets(QString::fromUtf8(data)), kBinaryLogChars));
    }

    Flavor m_flavor;
    RawWebSocket m_socket;
    QTimer m_timer;
    Trigger m_done;
    double m_timeoutSeconds = 0;
    // Guards the handlers as well as finish, so events that arrive after the verdict cannot change
    // it.
    bool m_settled = false;
    // True only for Speak, from the opened handshake until finish. Messages outside that time are
    // ignored.
    bool m_receiveActive = false;
    QStringList m_lines;
    // Holds a meaningful value only once m_settled is true.
    Settled m_result;
};

// Runs one attempt to its end and returns the outcome. The attempt belongs to this coroutine and
// lives until it returns. Cancellation does not throw at this point: it settles the attempt as a
// failure with the detail "cancelled".
QCoro::Task<AvatarSocketAttempt::Settled> runAttempt(AvatarSocketAttempt::Flavor flavor, QString urlString,
                                                     double timeoutSeconds, QString origin, AvatarSocketRoute route,
                                                     CancelToken token)
{
    auto attempt = std::make_unique<AvatarSocketAttempt>(flavor);
    attempt->start(urlString, timeoutSeconds, origin, route);
    if (!attempt->isSettled()) {
        enum { Settled, Cancelled };
        // Wakes on whichever comes first, the attempt's own trigger or the cancel token, and
        // yields the tag given for it. The attempt's timer is what bounds the wait.
        WaitAny wait;
        wait.onTrigger(attempt->done(), Settled).onCancel(token, Cancelled);
        if (co_await wait == Cancelled)
            attempt->finish(false, false, false, QStringLiteral("cancelled"));
    }
    co_return attempt->result();
}

} // namespace

// A case-insensitive search for any of the phrases anywhere in the text, so "HTTP 403" and "Access
// Denied" both match. The phrases must stay in lower case, because they are compared with the
// lower-cased text.
bool DiagHeyGenSignalingSession::looksLikeCorpBlock(const QString &text)
{
    const QString lower = text.toLower();
    for (const char *words : {"403", "access denied", "blue coat", "cloud services ca", "denied by"}) {
        if (lower.contains(QLatin1String(words)))
            return true;
    }
    return false;
}

QCoro::Task<DiagHeyGenSignalingSession::Result> DiagHeyGenSignalingSession::probe(QString urlString,
                                                                                  double timeoutSeconds, QString origin,
                                                                                  AvatarSocketRoute route,
                                                                                  CancelToken token)
{
    const AvatarSocketAttempt::Settled settled = co_await runAttempt(AvatarSocketAttempt::Flavor::Signaling,
                                                                     std::move(urlString), timeoutSeconds,
                                                                     std::move(origin), std::move(route),
                                                                     std::move(token));
    // The members are filled by position, so this order must follow the one in Result; the
    // attempt's success becomes reachable.
    co_return Result{settled.success, settled.corpBlocked, settled.tlsFailed, settled.detail, settled.log};
}

QCoro::Task<DiagLiveAvatarSpeakSession::Result> DiagLiveAvatarSpeakSession::probe(QString urlString,
                                                                                  double timeoutSeconds, QString origin,
                                                                                  AvatarSocketRoute route,
                                                                                  CancelToken token)
{
    const AvatarSocketAttempt::Settled settled = co_await runAttempt(AvatarSocketAttempt::Flavor::Speak,
                                                                     std::move(urlString), timeoutSeconds,
                                                                     std::move(origin), std::move(route),
                                                                     std::move(token));
    co_return Result{settled.success, settled.corpBlocked, settled.tlsFailed, settled.detail, settled.log};
}

// An Origin header holds only scheme, host and port, so the path, query, fragment and user info of
// the configured web address are removed.
QString DiagProbes::liveAvatarOrigin(const Endpoints &endpoints)
{
    return endpoints.liveAvatarWeb
        .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString(QUrl::StripTrailingSlash);
}

// The causes are tested from the most specific to the least, since each has its own advice. The
// log is left empty here, because heyGenSignalingProbe joins it from the TCP line and the
// session's log.
ProbeResult DiagProbes::judgeSignaling(const QString &host, const DiagHeyGenSignalingSession::Result &session)
{
    ProbeResult result;
    if (session.corpBlocked) {
        result.detail = QStringLiteral("Person lipsync blocked by corp proxy: allowlist wss://") + host
            + QStringLiteral(" (Blue Coat / Access Denied). Plen may still use Duvo speak relay.");
    } else if (session.tlsFailed) {
        result.detail =
            QStringLiteral("TLS to ") + host
            + QStringLiteral(
                " failed \u2014 corp MITM may lack a trusted root CA. Install your corp root for verified TLS, or allowlist ")
            + host + QLatin1Char('.');
    } else if (session.reachable) {
        result.ok = true;
        result.detail = QStringLiteral("Signaling host reachable (session auth not required for this check)");
    } else {
        result.detail = QStringLiteral("Signaling probe failed: ") + session.detail;
    }
    return result;
}

// Unlike judgeSignaling, this one fills in the log itself, as no TCP step comes before it. The
// signalling host is used only in the allowlist advice.
ProbeResult DiagProbes::judgeSpeakSession(const QString &signalingHost,
                                          const DiagLiveAvatarSpeakSession::Result &session)
{
    ProbeResult result;
    result.log = session.log;
    if (session.corpBlocked) {
        result.detail = QStringLiteral("Person lipsync blocked on session speak WS \u2014 allowlist wss://")
            + signalingHost;
    } else if (session.tlsFailed) {
        result.detail = QStringLiteral("TLS failed on session speak WS \u2014 corp MITM or missing root CA");
    } else if (session.connected) {
        result.ok = true;
        result.detail = QStringLiteral("Speak WS connected (session.state_updated connected)");
    } else {
        result.detail = QStringLiteral("Speak WS probe failed: ") + session.detail;
    }
    return result;
}

QCoro::Task<ProbeResult> DiagProbes::heyGenSignalingProbe(Endpoints endpoints, CancelToken token,
                                                          AvatarSocketRoute route)
{
    const QString host = endpoints.avatarSignalingHost();
    // An address without an explicit port counts as 443.
    const int port = endpoints.avatarSignaling.port(443);
    const QString hostPort = host + QLatin1Char(':') + QString::number(port);

    // The token is passed on without being moved, because the socket step below needs it again.
    const TcpConnectResult tcp = co_await tcpConnect(host, port, kSignalingTcpTimeoutSeconds, token);
    const QString tcpLine = QStringLiteral("tcp ") + hostPort + QStringLiteral(" \u2192 ")
        + (tcp.ok ? QStringLiteral("ok ") : QStringLiteral("fail ")) + tcp.detail;
    // Without a TCP connection the handshake could not succeed, so the probe ends here with a
    // message about DNS or the firewall, and the log holds the TCP line alone.
    if (!tcp.ok) {
        co_return ProbeResult{false,
                              QStringLiteral("Cannot reach ") + hostPort + QStringLiteral(" (") + tcp.detail
                                  + QStringLiteral("). DNS/firewall may block Person lipsync; IT can allowlist wss://")
                                  + host + QLatin1Char('.'),
                              tcpLine};
    }

    // Production speaks wss on 443; a test host may give its own scheme and port.
    QUrl socketUrl;
    // Only an explicit "ws" is kept; any other configured scheme becomes "wss".
    socketUrl.setScheme(endpoints.avatarSignaling.scheme() == QLatin1String("ws") ? QStringLiteral("ws")
                                                                                  : QStringLiteral("wss"));
    socketUrl.setHost(host);
    // The port is written into the address only when it differs from 443. A test host on port 9000
    // keeps ":9000", while the usual address shows the host alone.
    if (port != 443)
        socketUrl.setPort(port);
    socketUrl.setPath(QStringLiteral("/"));
    const DiagHeyGenSignalingSession::Result session =
        co_await DiagHeyGenSignalingSession::probe(socketUrl.toString(), kSignalingSocketTimeoutSeconds,
                                                   liveAvatarOrigin(endpoints), std::move(route), token);
    ProbeResult result = judgeSignaling(host, session);
    result.log = tcpLine + QLatin1Char('\n') + session.log;
    co_return result;
}

QCoro::Task<ProbeResult> DiagProbes::liveAvatarSpeakSessionProbe(QString wsURL, double timeoutSeconds,
                                                                 Endpoints endpoints, CancelToken token,
                                                                 AvatarSocketRoute route)
{
    // No TCP step is made first, so a bad address, a refused connection and a timeout all come
    // back through the session's detail.
    const DiagLiveAvatarSpeakSession::Result session =
        co_await DiagLiveAvatarSpeakSession::probe(std::move(wsURL), timeoutSeconds, liveAvatarOrigin(endpoints),
                                                   std::move(route), std::move(token));
    co_return judgeSpeakSession(endpoints.avatarSignalingHost(), session);
}

} // namespace velk
