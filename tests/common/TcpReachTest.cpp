// The TCP reachability connect against real loopback sockets: a listener, a
// closed port, a port whose accept queue is full (connects never complete),
// and names under the reserved .invalid domain (never resolvable).
#include "common/TcpReach.h"

#include "support/EventLoopChecker.h"
#include "support/SilentServer.h"
#include "support/StalledListener.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>

#include <thread>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

using Kind = TcpReachOutcome::Kind;

// Drives the coroutine to its end through await(), so a test can read the outcome on the next
// line. Tests that measure time pass a timeout of their own instead of the 2 s default.
TcpReachOutcome reach(const QString &host, int port, TcpLookup lookup, std::chrono::milliseconds timeout = 2s)
{
    return await(tcpReach(TcpReachRequest{host, port, lookup, timeout}));
}

// Addresses built here go straight to connectEach(), which skips the lookup step of tcpReach().
// Taking the first entry relies on the literal being a valid dotted quad.
tcpreach::Address ipv4(quint16 port)
{
    return tcpreach::numericIPv4(QStringLiteral("127.0.0.1"), port).at(0);
}

tcpreach::Address ipv6Loopback(quint16 port)
{
    tcpreach::Address address;
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address.storage);
    v6->sin6_family = AF_INET6;
    // The port is stored in network byte order: 8080 (0x1F90) must lie in memory as the bytes 1F
    // 90 on every host.
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    // The length is that of the IPv6 structure, not of the larger storage around it.
    address.length = sizeof(sockaddr_in6);
    address.family = AF_INET6;
    return address;
}

// Nothing here accepts connections: the kernel completes the handshake for a listening socket by
// itself, so a connect succeeds even while no event loop runs. The port stays open as long as the
// object lives.
class Listener {
public:
    // Port 0 lets the system pick a free port, so parallel runs don't collide. If listening fails,
    // serverPort() gives 0, which is why tests assert ok() before they use port().
    Listener() { m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server.serverPort(); }
    bool ok() const { return m_server.isListening(); }

private:
    QTcpServer m_server;
};

} // namespace

TEST(TcpReach, ListeningPortConnectsInEitherLookupMode)
{
    Listener listener;
    ASSERT_TRUE(listener.ok());
    struct Case {
        QString host;
        TcpLookup lookup;
    };
    for (const Case &c : {Case{QStringLiteral("127.0.0.1"), TcpLookup::NumericIPv4},
                          Case{QStringLiteral("127.0.0.1"), TcpLookup::Resolver},
                          Case{QStringLiteral("localhost"), TcpLookup::Resolver}}) {
        const TcpReachOutcome outcome = reach(c.host, listener.port(), c.lookup);
        EXPECT_EQ(outcome.kind, Kind::Connected) << c.host.toStdString();
        EXPECT_EQ(outcome.attempts, 1);
        EXPECT_EQ(outcome.lastErrno, 0);
    }
}

TEST(TcpReach, ClosedPortIsRefusedPromptly)
{
    const quint16 port = closedLoopbackPort();
    QElapsedTimer clock;
    clock.start();
    for (TcpLookup lookup : {TcpLookup::NumericIPv4, TcpLookup::Resolver}) {
        const TcpReachOutcome outcome = reach(QStringLiteral("127.0.0.1"), port, lookup, 5s);
        EXPECT_EQ(outcome.kind, Kind::ConnectFailed);
        EXPECT_EQ(outcome.lastErrno, ECONNREFUSED);
        EXPECT_EQ(outcome.attempts, 1);
    }
    // One bound covers both lookups. With a timeout of 5 s each, a refusal that was waited out
    // instead of reported would take far longer than 1.5 s.
    EXPECT_LT(clock.elapsed(), 1500);
}

TEST(TcpReach, UnresolvableNameReportsTheResolversCode)
{
    const TcpReachOutcome outcome = reach(QStringLiteral("no-such-host.invalid"), 443, TcpLookup::Resolver);
    EXPECT_EQ(outcome.kind, Kind::LookupFailed);
    // Only a nonzero code is asked for, because the resolver's answer depends on the network: a
    // name server that replies gives another code than one that can't be reached.
    EXPECT_NE(outcome.lookupCode, 0);
    EXPECT_EQ(outcome.attempts, 0);

    // A host text with a NUL in it is never handed to the resolver.
    const TcpReachOutcome nul = reach(QStringLiteral("localhost") + QChar(0) + QStringLiteral("x"), 443,
                                      TcpLookup::Resolver);
    EXPECT_EQ(nul.kind, Kind::LookupFailed);
    // Read as a C string, the text would end at the NUL and resolve as plain "localhost", so this
    // exact code shows that it was rejected whole.
    EXPECT_EQ(nul.lookupCode, EAI_NONAME);
}

TEST(TcpReach, NumericModeNeverLooksUpANameAndRefusesBadInput)
{
    Listener listener;
    ASSERT_TRUE(listener.ok());
    // "localhost" resolves, but the numeric mode does not look names up.
    for (const QString &host : {QStringLiteral("localhost"), QStringLiteral("127.0.0"), QStringLiteral("::1"),
                                QString(), QStringLiteral("127.0.0.1 ")}) {
        // The port is a live one, so a lenient parser that trimmed the trailing space would
        // connect and be caught. A text that can't be parsed counts as ConnectFailed, not
        // LookupFailed, and zero attempts tell it from a real refusal.
        const TcpReachOutcome outcome = reach(host, listener.port(), TcpLookup::NumericIPv4);
        EXPECT_EQ(outcome.kind, Kind::ConnectFailed) << host.toStdString();
        EXPECT_EQ(outcome.attempts, 0) << host.toStdString();
    }
    // Cut to 16 bits, these would turn into 65535, 0 and 0, so the range has to be checked before
    // the port is narrowed.
    for (int port : {-1, 65536, 1 << 20}) {
        const TcpReachOutcome outcome = reach(QStringLiteral("127.0.0.1"), port, TcpLookup::NumericIPv4);
        EXPECT_EQ(outcome.kind, Kind::ConnectFailed) << port;
        EXPECT_EQ(outcome.attempts, 0) << port;
    }
}

TEST(TcpReach, ConnectThatNeverCompletesEndsAtItsDeadline)
{
    StalledListener stalled;
    ASSERT_TRUE(stalled.isStalled());
    QElapsedTimer clock;
    clock.start();
    const TcpReachOutcome outcome = reach(QStringLiteral("127.0.0.1"), stalled.port(), TcpLookup::NumericIPv4, 700ms);
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(outcome.kind, Kind::ConnectFailed);
    EXPECT_EQ(outcome.lastErrno, ETIMEDOUT);
    // The lower bound catches giving up early; the upper one leaves room for a busy machine, yet
    // stays far below the kernel's usual connect timeout.
    EXPECT_GE(elapsed, 700);
    EXPECT_LT(elapsed, 2000);
}

TEST(TcpReach, EachAddressIsTriedInOrderUntilOneAccepts)
{
    Listener listener;
    ASSERT_TRUE(listener.ok());
    const quint16 closed = closedLoopbackPort();
    std::atomic<bool> notCancelled{false};

    // The first refuses, the second accepts.
    const TcpReachOutcome second = tcpreach::connectEach({ipv4(closed), ipv4(listener.port())}, 2s, notCancelled);
    EXPECT_EQ(second.kind, Kind::Connected);
    // The refused address counts as an attempt too.
    EXPECT_EQ(second.attempts, 2);

    // All refuse: the last error is kept (IPv6 loopback may be missing; the
    // IPv4 refusal comes last either way).
    const TcpReachOutcome none = tcpreach::connectEach({ipv6Loopback(closed), ipv4(closed)}, 2s, notCancelled);
    EXPECT_EQ(none.kind, Kind::ConnectFailed);
    EXPECT_EQ(none.lastErrno, ECONNREFUSED);

    // No socket can be made for an address of an unknown family: it is
    // skipped and leaves no error behind.
    tcpreach::Address bogus = ipv4(listener.port());
    // Only this field changes. The storage still holds the live listener's IPv4 address, so code
    // that took the family from there would connect and fail the checks below.
    bogus.family = -1;
    const TcpReachOutcome skipped = tcpreach::connectEach({bogus}, 2s, notCancelled);
    EXPECT_EQ(skipped.kind, Kind::ConnectFailed);
    EXPECT_EQ(skipped.attempts, 0);
    EXPECT_EQ(skipped.lastErrno, 0);
    const TcpReachOutcome afterSkip = tcpreach::connectEach({bogus, ipv4(listener.port())}, 2s, notCancelled);
    EXPECT_EQ(afterSkip.kind, Kind::Connected);

    // An empty list connects nowhere.
    EXPECT_EQ(tcpreach::connectEach({}, 2s, notCancelled).attempts, 0);
}

TEST(TcpReach, WaitingLeavesTheCallersThreadFreeAndResumesOnIt)
{
    StalledListener stalled;
    ASSERT_TRUE(stalled.isStalled());
    EventLoopChecker loop;

    QThread *resumedOn = nullptr;
    // The lambda captures nothing and takes its inputs as parameters, which are copied into the
    // coroutine frame and so survive the suspension. The pointer stays valid because await()
    // returns only after the coroutine has ended.
    auto run = [](quint16 port, QThread **thread) -> QCoro::Task<TcpReachOutcome> {
        TcpReachRequest request{QStringLiteral("127.0.0.1"), port, TcpLookup::NumericIPv4, 600ms};
        const TcpReachOutcome outcome = co_await tcpReach(std::move(request));
        *thread = QThread::currentThread();
        co_return outcome;
    };
    const TcpReachOutcome outcome = await(run(stalled.port(), &resumedOn));
    EXPECT_EQ(outcome.kind, Kind::ConnectFailed);
    // A coroutine resumed directly by a worker would have recorded that worker's thread here.
    EXPECT_EQ(resumedOn, QCoreApplication::instance()->thread());
    // The GUI thread kept running its timers while the connect waited.
    EXPECT_TRUE(loop.keptTurning());
}

TEST(TcpReach, CancellationEndsTheWaitAtOnce)
{
    StalledListener stalled;
    ASSERT_TRUE(stalled.isStalled());
    CancelSource source;
    // The timer can fire only while outcomeOf() lets this thread's event loop run, so the
    // cancellation arrives in the middle of the wait.
    QTimer::singleShot(150ms, [&] { source.cancel(); });
    QElapsedTimer clock;
    clock.start();
    const Outcome<TcpReachOutcome> out = outcomeOf(
        tcpReach(TcpReachRequest{QStringLiteral("127.0.0.1"), stalled.port(), TcpLookup::NumericIPv4, 10s},
                 source.token()));
    EXPECT_TRUE(out.threw<CancelledError>());
    EXPECT_LT(clock.elapsed(), 1000);

    // A token cancelled beforehand starts nothing.
    EXPECT_TRUE(
        outcomeOf(tcpReach(TcpReachRequest{QStringLiteral("127.0.0.1"), 1, TcpLookup::NumericIPv4, 1s}, source.token()))
            .threw<CancelledError>());

    // The worker notices the cancellation at its next poll and lets go of the
    // socket, long before the attempt's own 10 s deadline.
    std::atomic<bool> cancelled{false};
    // connectEach() blocks the calling thread, so a timer on it would not fire; the flag has to be
    // set from another thread.
    std::thread canceller([&] {
        std::this_thread::sleep_for(150ms);
        cancelled.store(true);
    });
    clock.restart();
    const TcpReachOutcome direct = tcpreach::connectEach({ipv4(stalled.port())}, 10s, cancelled);
    // Joined before the checks: destroying a thread that is still joinable ends the program, and
    // the thread refers to the local flag.
    canceller.join();
    EXPECT_EQ(direct.kind, Kind::ConnectFailed);
    // Called directly, a cancellation comes back as an error code, while tcpReach() throws
    // CancelledError.
    EXPECT_EQ(direct.lastErrno, ECANCELED);
    // The time includes the canceller's 150 ms sleep, which leaves about 550 ms for the flag to be
    // noticed.
    EXPECT_LT(clock.elapsed(), 700);
}
