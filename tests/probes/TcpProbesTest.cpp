// The TCP reachability probes against real loopback sockets.
#include "probes/TcpProbes.h"

#include "support/ProbeTestSupport.h"
#include "support/SilentServer.h"
#include "support/StalledListener.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <cerrno>

using namespace velk;
using namespace velk::test;

namespace velk::DiagProbes {
// GoogleTest finds a printer by argument-dependent lookup, so this one has to be in the namespace
// of the type it prints.
inline void PrintTo(const TcpConnectResult &r, std::ostream *os)
{
    *os << "{ok=" << r.ok << " detail=\"" << r.detail.toStdString() << "\"}";
}
} // namespace velk::DiagProbes

namespace {

// Waits for the coroutine to end, so that the tests can compare a plain value.
ProbeResult sfu(const QString &host, int port)
{
    return await(DiagProbes::liveKitSFUTCP(host, port));
}

// The default of two seconds spares the tests that expect a quick answer from naming a limit.
DiagProbes::TcpConnectResult connectTo(const QString &host, int port, int timeoutSeconds = 2)
{
    return await(DiagProbes::tcpConnect(host, port, timeoutSeconds));
}

QString where(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

} // namespace

// The SFU probe gives the same sentence as detail and as log, so each expected result names it
// twice.
TEST(SFUTcpProbe, ListenerAcceptsAndAClosedPortFailsPromptly)
{
    // The test never takes the connection from the server. That is enough, because the system
    // completes the TCP handshake for a listening socket by itself.
    QTcpServer sfuStandIn;
    ASSERT_TRUE(sfuStandIn.listen(QHostAddress::LocalHost, 0));
    const QString accepting = QStringLiteral("SFU accepting TCP on ") + where(sfuStandIn.serverPort());
    EXPECT_EQ(sfu(QStringLiteral("127.0.0.1"), sfuStandIn.serverPort()), (ProbeResult{true, accepting, accepting}));

    const quint16 closed = closedLoopbackPort();
    QElapsedTimer clock;
    clock.start();
    const QString none = QStringLiteral("No listener on ") + where(closed);
    EXPECT_EQ(sfu(QStringLiteral("127.0.0.1"), closed), (ProbeResult{false, none, none}));
    // A refused connect has to be reported at once; under 1 s shows that the two-second limit was
    // not waited out.
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST(SFUTcpProbe, HostMustBeDottedIPv4)
{
    // "localhost" would resolve to the listener, but the probe makes no lookup.
    QTcpServer sfuStandIn;
    ASSERT_TRUE(sfuStandIn.listen(QHostAddress::LocalHost, 0));
    const quint16 port = sfuStandIn.serverPort();
    // The port is open in all three rounds, so only the form of the host can explain the failure:
    // a name, a text with spaces and an IPv6 address.
    for (const QString &host : {QStringLiteral("localhost"), QStringLiteral("not a host"), QStringLiteral("::1")}) {
        const QString none = QStringLiteral("No listener on %1:%2").arg(host).arg(port);
        EXPECT_EQ(sfu(host, port), (ProbeResult{false, none, none})) << host.toStdString();
    }
    // A port outside the TCP range never connects either.
    EXPECT_EQ(sfu(QStringLiteral("127.0.0.1"), 70000).detail, QStringLiteral("No listener on 127.0.0.1:70000"));
}

TEST(SFUTcpProbe, ConnectThatHangsFailsAfterTwoSeconds)
{
    // This listener leaves a connect pending, neither accepted nor refused, so the probe's own
    // limit has to end it.
    StalledListener stalled;
    ASSERT_TRUE(stalled.isStalled());
    QElapsedTimer clock;
    clock.start();
    const ProbeResult result = sfu(QStringLiteral("127.0.0.1"), stalled.port());
    const qint64 elapsed = clock.elapsed();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, QStringLiteral("No listener on ") + where(stalled.port()));
    // The lower bound leaves 10 ms for timers that fire slightly early, the upper one leaves 1.5 s
    // for a busy machine.
    EXPECT_GE(elapsed, 1990);
    EXPECT_LT(elapsed, 3500);
}

TEST(TcpConnectProbe, DetailsNameWhatHappened)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    // Unlike the SFU probe, this one does look up names, so "localhost" connects here.
    EXPECT_EQ(connectTo(QStringLiteral("localhost"), listener.serverPort()),
              (DiagProbes::TcpConnectResult{true, QStringLiteral("connected")}));
    EXPECT_EQ(connectTo(QStringLiteral("127.0.0.1"), listener.serverPort()),
              (DiagProbes::TcpConnectResult{true, QStringLiteral("connected")}));

    // The errno is taken from the system's constant and not written as a number, since its value
    // differs between platforms.
    const quint16 closed = closedLoopbackPort();
    EXPECT_EQ(connectTo(QStringLiteral("127.0.0.1"), closed),
              (DiagProbes::TcpConnectResult{false, QStringLiteral("errno %1").arg(ECONNREFUSED)}));

    // The reserved .invalid domain never resolves, so no real DNS answer is needed.
    const DiagProbes::TcpConnectResult unresolved = connectTo(QStringLiteral("signalling.diags.invalid"), 443);
    EXPECT_FALSE(unresolved.ok);
    // The code depends on the resolver and may be negative or positive, so only its form is
    // checked. The leading [1-9] rules out 0, which would mean that no error code was passed on.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^DNS lookup failed \\(-?[1-9][0-9]*\\)$"))
                    .match(unresolved.detail)
                    .hasMatch())
        << unresolved.detail.toStdString();
}

TEST(TcpConnectProbe, ConnectThatHangsEndsAtTheGivenTimeout)
{
    StalledListener stalled;
    ASSERT_TRUE(stalled.isStalled());
    QElapsedTimer clock;
    clock.start();
    // One second, not the default two, shows that the argument is used. The probe's own limit is
    // reported as ETIMEDOUT, as if the system had given up.
    const DiagProbes::TcpConnectResult result = connectTo(QStringLiteral("127.0.0.1"), stalled.port(), 1);
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(result, (DiagProbes::TcpConnectResult{false, QStringLiteral("errno %1").arg(ETIMEDOUT)}));
    EXPECT_GE(elapsed, 990);
    EXPECT_LT(elapsed, 2500);
}

TEST(TcpConnectProbe, JudgingCoversEveryOutcome)
{
    struct Case {
        bool connected;
        bool lookupFailed;
        int lookupCode;
        int lastErrno;
        DiagProbes::TcpConnectResult expected;
    };
    // Calling the judging function directly reaches outcomes that are hard to stage with sockets.
    // The lookup flag decides and not its code, so a failed lookup with code 0 is still a DNS
    // failure. An errno of 0 has nothing to name and gives the general text.
    const QList<Case> cases = {
        {true, false, 0, 0, {true, QStringLiteral("connected")}},
        {false, true, -2, 0, {false, QStringLiteral("DNS lookup failed (-2)")}},
        {false, true, 0, 0, {false, QStringLiteral("DNS lookup failed (0)")}},
        {false, false, 0, 111, {false, QStringLiteral("errno 111")}},
        {false, false, 0, 0, {false, QStringLiteral("connect failed")}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DiagProbes::judgeTcpConnect(c.connected, c.lookupFailed, c.lookupCode, c.lastErrno), c.expected);
}
