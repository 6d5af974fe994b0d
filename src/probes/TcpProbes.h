#pragma once

#include "common/Cancellation.h"
#include "common/ProbeResult.h"

#include <QString>

#include <QCoroTask>

namespace velk {

// The TCP reachability probes: whether anything accepts a TCP connection at
// an address, without sending a byte. The connects run off the GUI thread;
// the probes never fail except by cancellation (CancelledError).
namespace DiagProbes {

// Whether the local SFU accepts TCP connections: one IPv4 connect, bounded by
// 2 s, to dotted IPv4 text (no name lookup; anything else counts as nothing
// listening). Detail and log: "SFU accepting TCP on HOST:PORT" or
// "No listener on HOST:PORT".
QCoro::Task<ProbeResult> liveKitSFUTCP(QString host = QStringLiteral("127.0.0.1"), int port = 7880,
                                       CancelToken token = {});

// A plain connect's verdict, for probes that build their own detail from it.
struct TcpConnectResult {
    bool ok = false;
    QString detail;

    bool operator==(const TcpConnectResult &) const = default;
};

// Resolves the host (the address families configured on this machine) and
// tries each of its addresses in turn, each connect bounded by
// timeoutSeconds. Detail: "connected", "errno N" (the last failed connect),
// "connect failed" (no socket could be made) or "DNS lookup failed (CODE)"
// (the resolver's return code; 0 when it returned no address).
QCoro::Task<TcpConnectResult> tcpConnect(QString host, int port, int timeoutSeconds, CancelToken token = {});

// The judging halves of the two probes.
ProbeResult judgeSFUReach(const QString &host, int port, bool connected);
TcpConnectResult judgeTcpConnect(bool connected, bool lookupFailed, int lookupCode, int lastErrno);

} // namespace DiagProbes

} // namespace velk
