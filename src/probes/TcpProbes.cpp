// The TCP reachability probes, on top of the common reachability connect.
#include "TcpProbes.h"

#include "common/TcpReach.h"

#include <algorithm>
#include <chrono>

namespace velk {

namespace {

using namespace std::chrono_literals;

constexpr auto kSFUConnectTimeout = 2s;

} // namespace

// The same sentence serves as detail and as log, so the two cannot drift apart.
ProbeResult DiagProbes::judgeSFUReach(const QString &host, int port, bool connected)
{
    const QString where = host + QLatin1Char(':') + QString::number(port);
    const QString text = connected ? QStringLiteral("SFU accepting TCP on ") + where
                                   : QStringLiteral("No listener on ") + where;
    return ProbeResult{connected, text, text};
}

// The order of the tests matters: a failed lookup is reported as such whatever lastErrno holds.
// For example, a failed lookup with code 8 gives "DNS lookup failed (8)", and a connect that ended
// with errno 61 gives "errno 61". Zero stands for no recorded error.
DiagProbes::TcpConnectResult DiagProbes::judgeTcpConnect(bool connected, bool lookupFailed, int lookupCode,
                                                         int lastErrno)
{
    if (connected)
        return {true, QStringLiteral("connected")};
    if (lookupFailed)
        return {false, QStringLiteral("DNS lookup failed (%1)").arg(lookupCode)};
    if (lastErrno == 0)
        return {false, QStringLiteral("connect failed")};
    return {false, QStringLiteral("errno %1").arg(lastErrno)};
}

QCoro::Task<ProbeResult> DiagProbes::liveKitSFUTCP(QString host, int port, CancelToken token)
{
    // The host is not moved into the request, because the verdict below still needs it for its
    // text.
    TcpReachRequest request{host, port, TcpLookup::NumericIPv4, kSFUConnectTimeout};
    const TcpReachOutcome outcome = co_await tcpReach(std::move(request), token);
    co_return judgeSFUReach(host, port, outcome.connected());
}

QCoro::Task<DiagProbes::TcpConnectResult> DiagProbes::tcpConnect(QString host, int port, int timeoutSeconds,
                                                                 CancelToken token)
{
    // A negative timeout is raised to zero, so -5 becomes 0 seconds and the request never carries
    // a negative duration.
    TcpReachRequest request{host, port, TcpLookup::Resolver, std::chrono::seconds(std::max(timeoutSeconds, 0))};
    const TcpReachOutcome outcome = co_await tcpReach(std::move(request), token);
    co_return judgeTcpConnect(outcome.connected(), outcome.kind == TcpReachOutcome::Kind::LookupFailed,
                              outcome.lookupCode, outcome.lastErrno);
}

} // namespace velk
