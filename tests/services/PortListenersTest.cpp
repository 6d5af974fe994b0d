// The port tools against real listeners: child processes of this test, this
// process itself, a process of another user, and a machine without lsof.
#include "services/process/PortListeners.h"

#include "fixtures/ForeignListener.h"
#include "fixtures/StandInGateway.h"
#include "support/ProcessTable.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

// Both tests that start their own child listener build it from these options, so they differ only
// in what they ask of the port tools.
StandInGatewayOptions silentListener()
{
    StandInGatewayOptions options;
    options.extraArguments = {QStringLiteral("--mode"), QStringLiteral("silentTcp")};
    return options;
}

// PATH pointed at an empty folder for the life of the object.
class PathWithoutLsof {
public:
    // PATH belongs to the whole process, so the old value is copied first. Both members are ready
    // before the body runs, which is why the folder already exists when PATH is pointed at it.
    PathWithoutLsof() : m_saved(qgetenv("PATH")) { qputenv("PATH", m_empty.path().toLocal8Bit()); }
    // The destructor body runs before the members go, so PATH is back before the temporary folder
    // is deleted.
    ~PathWithoutLsof() { qputenv("PATH", m_saved); }

private:
    QTemporaryDir m_empty;
    QByteArray m_saved;
};

TEST(PortListeners, APortNobodyListensOnIsClearAndNothingIsKilled)
{
    const quint16 port = closedLoopbackPort();
    const ListenerScan scan = await(PortListeners::scan(port));
    EXPECT_TRUE(scan.ok()) << scan.error.toStdString();
    EXPECT_TRUE(scan.sockets.isEmpty());
    // A null and an empty QString compare equal, so either passes here.
    EXPECT_EQ(await(PortListeners::summary(port)), QString());
    EXPECT_FALSE(await(PortListeners::hasListener(port)));
    const PortFreeing freeing = await(PortListeners::freeListenPort(port));
    EXPECT_TRUE(freeing.error.isEmpty());
    EXPECT_TRUE(freeing.killed.isEmpty());
    EXPECT_TRUE(freeing.spared.isEmpty());
}

TEST(PortListeners, AListenerOfThisUserIsNamedAndKilled)
{
    // Held by pointer so that the test can destroy the listener before it counts the remaining
    // children.
    auto listener = std::make_unique<StandInGateway>(silentListener());
    ASSERT_TRUE(listener->isRunning()) << listener->error().toStdString();
    const qint64 pid = listener->processId();
    const quint16 port = listener->port();

    const ListenerScan scan = await(PortListeners::scan(port));
    ASSERT_TRUE(scan.ok()) << scan.error.toStdString();
    // This stops the test on a wrong count, because first() below must not be called on an empty
    // list.
    ASSERT_EQ(scan.sockets.size(), 1);
    EXPECT_EQ(scan.sockets.first().pid, pid);
    EXPECT_EQ(scan.sockets.first().uid, qint64(::getuid()));
    EXPECT_EQ(scan.sockets.first().address, QStringLiteral("127.0.0.1:%1").arg(port));
    EXPECT_EQ(await(PortListeners::summary(port)), QStringLiteral("velk-gateway pid=%1").arg(pid));
    EXPECT_TRUE(await(PortListeners::hasListener(port)));

    const PortFreeing freeing = await(PortListeners::freeListenPort(port));
    EXPECT_TRUE(freeing.error.isEmpty());
    EXPECT_EQ(freeing.killed, QList<qint64>{pid});
    // The pid being listed as killed does not mean that the listener object has noticed the exit
    // yet, so this polls until its process id drops to 0.
    EXPECT_TRUE(spinUntil([&] { return listener->processId() == 0; }));
    EXPECT_FALSE(await(PortListeners::hasListener(port)));
    listener.reset();
    EXPECT_TRUE(noChildrenLeft());
}

TEST(PortListeners, ThisProcessIsListedButNeverSignalled)
{
    QTcpServer own;
    // Port 0 lets the system pick a free port; serverPort() then gives the real one.
    ASSERT_TRUE(own.listen(QHostAddress::LocalHost, 0));
    const PortFreeing freeing = await(PortListeners::freeListenPort(own.serverPort()));
    EXPECT_TRUE(freeing.killed.isEmpty());
    EXPECT_EQ(freeing.spared, QList<qint64>{qint64(::getpid())});
    EXPECT_TRUE(own.isListening());
    // Takes all that follows the first equals sign: "name pid=4321" gives "4321". The name of the
    // test program is thus left unchecked.
    EXPECT_EQ(await(PortListeners::summary(own.serverPort())).section(QLatin1Char('='), 1),
              QString::number(::getpid()));
}

TEST(PortListeners, AListenerOfAnotherUserIsSpared)
{
    const quint16 port = closedLoopbackPort();
    if (!ForeignListener::canSwitchUsers())
        GTEST_SKIP() << "needs root to run a listener as another user";
    ForeignListener foreign(port);
    ASSERT_TRUE(foreign.isRunning()) << foreign.failure().toStdString();
    const qint64 pid = foreign.processId();
    // Were the child running under this user's id, being spared would prove nothing about other
    // users.
    ASSERT_EQ(processUid(pid), ForeignListener::kUid);

    const PortFreeing freeing = await(PortListeners::freeListenPort(port));
    EXPECT_TRUE(freeing.killed.isEmpty());
    EXPECT_EQ(freeing.spared, QList<qint64>{pid});
    // A signal may take a moment to end a process, so a wrongly sent one gets time to show before
    // the check.
    spinFor(200ms);
    EXPECT_TRUE(processAlive(pid));
    EXPECT_EQ(await(PortListeners::summary(port)), QStringLiteral("velk-gateway pid=%1").arg(pid));
}

TEST(PortListeners, WithoutLsofNoPortIsEverReportedClear)
{
    auto listener = std::make_unique<StandInGateway>(silentListener());
    ASSERT_TRUE(listener->isRunning()) << listener->error().toStdString();
    const quint16 port = listener->port();
    // One port has a listener and one has none. Both must give the same error, since an empty
    // answer for either would read as a clear port.
    const quint16 idle = closedLoopbackPort();
    {
        // The listener is started before PATH is emptied, and the block ends before the listener
        // is torn down, so only the port tools run without lsof.
        PathWithoutLsof noLsof;
        for (const quint16 p : {port, idle}) {
            const ListenerScan scan = await(PortListeners::scan(p));
            EXPECT_FALSE(scan.ok());
            EXPECT_EQ(scan.error, QStringLiteral("lsof: not found on PATH"));
            EXPECT_EQ(await(PortListeners::summary(p)),
                      QStringLiteral("cannot list listeners \u2014 lsof: not found on PATH"));
        }
        const PortFreeing freeing = await(PortListeners::freeListenPort(port));
        // The bare error comes back here, without the "cannot list listeners" prefix that the
        // summary adds.
        EXPECT_EQ(freeing.error, QStringLiteral("lsof: not found on PATH"));
        EXPECT_TRUE(freeing.killed.isEmpty());
    }
    EXPECT_NE(listener->processId(), 0);
    listener.reset();
    EXPECT_TRUE(noChildrenLeft());
}

} // namespace
