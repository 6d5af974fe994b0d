/*
 * Finds the sockets listening on a TCP port by running lsof and, on request, sends SIGKILL to the
 * current user's processes among them. The lsof run is the shared base: freeing a port and the
 * text summary both await it and work from its sockets or its error text. The connection probe
 * starts no program and relies on a plain TCP connect. Nothing is kept between calls, so a result
 * describes the moment at which it was taken.
 */
#include "PortListeners.h"

#include "common/Async.h"
#include "common/ChildProcess.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace velk::PortListeners {

namespace {

constexpr int kSummaryLines = 3;

// lsof's field output: "p<pid>", "c<command>", "u<uid>", then one
// "n<address>" per listening socket of that process.
QList<PortListener> parseFields(const QByteArray &output)
{
    // Process fields come once and hold for the address lines after them, so they wait in
    // `current` and are copied at each address: p812, cnode, u1000, n*:7880, n[::1]:7880 gives two
    // entries, both with pid 812.
    QList<PortListener> sockets;
    PortListener current;
    for (const QByteArray &line : output.split('\n')) {
        if (line.isEmpty())
            continue;
        const QString value = QString::fromUtf8(line.mid(1));
        switch (line.at(0)) {
        case 'p':
            // Starting from defaults keeps a process without a command or uid line from inheriting
            // the previous one's. Its uid then stays -1, which equals no real user id, so
            // freeListenPort() spares it.
            current = PortListener{};
            current.pid = value.toLongLong();
            break;
        case 'c': current.command = value; break;
        case 'u': current.uid = value.toLongLong(); break;
        case 'n':
            // An id that is not a number parses as 0, and the addresses below it are dropped.
            if (current.pid > 0) {
                PortListener socket = current;
                socket.address = value;
                sockets.append(socket);
            }
            break;
        default: break;
        }
    }
    return sockets;
}

} // namespace

QCoro::Task<ListenerScan> scan(int port, CancelToken token)
{
    ListenerScan result;
    // Ports such as 0 or 65536 end here, before any program is started.
    if (port < 1 || port > 65535) {
        result.error = QStringLiteral("invalid port %1").arg(port);
        co_return result;
    }
    ChildProcessSpec childSpec;
    childSpec.program = QStringLiteral("lsof");
    // -n and -P keep addresses and ports numeric, which also spares lsof the name lookups that
    // could use up the timeout.
    childSpec.arguments = {QStringLiteral("-nP"), QStringLiteral("-iTCP:%1").arg(port), QStringLiteral("-sTCP:LISTEN"),
                           QStringLiteral("-F"), QStringLiteral("pcun")};
    const ProgramRun run = co_await runProgram(childSpec, kLsofTimeout, token);
    // Leaving here when there is no status is what allows run.status to be dereferenced below.
    if (!run.error.isEmpty() || !run.status) {
        result.error = run.error.isEmpty() ? QStringLiteral("lsof did not report how it ended") : run.error;
        co_return result;
    }
    // lsof exits 1 when it found nothing; that is an answer only when it
    // printed nothing and complained about nothing that matters.
    const bool nothingFound = run.status->exited && run.status->code == 1 && run.output.trimmed().isEmpty();
    if (!run.status->success() && !nothingFound) {
        const QString complaint = QString::fromUtf8(run.errorOutput).trimmed().section(QLatin1Char('\n'), 0, 0);
        result.error = QStringLiteral("lsof failed (%1)").arg(run.status->describe());
        if (!complaint.isEmpty())
            result.error += QStringLiteral(": ") + complaint;
        co_return result;
    }
    result.sockets = parseFields(run.output);
    co_return result;
}

QCoro::Task<PortFreeing> freeListenPort(int port, std::chrono::milliseconds settle, CancelToken token)
{
    PortFreeing freeing;
    const ListenerScan found = co_await scan(port, token);
    // After a failed scan the socket list is empty, so the loop signals nobody; the pause still
    // follows.
    freeing.error = found.error;
    const qint64 self = ::getpid();
    const qint64 user = ::getuid();
    for (const PortListener &socket : found.sockets) {
        // A process listening on both IPv4 and IPv6 appears once per socket but is signalled and
        // recorded once.
        if (freeing.killed.contains(socket.pid) || freeing.spared.contains(socket.pid))
            continue;
        // To kill(), an id of 0 or below means a group or many processes, and 1 is init.
        if (socket.pid <= 1 || socket.pid == self || socket.uid != user) {
            freeing.spared.append(socket.pid);
            continue;
        }
        // A process that could not be signalled, for instance because it has just exited, also
        // counts as spared.
        if (::kill(pid_t(socket.pid), SIGKILL) == 0)
            freeing.killed.append(socket.pid);
        else
            freeing.spared.append(socket.pid);
    }
    // kill() returns before the process is gone, so its sockets may stay open for a moment.
    co_await sleepUnlessCancelled(settle, token);
    co_return freeing;
}

QString summaryOf(const ListenerScan &scan)
{
    if (!scan.ok())
        return QStringLiteral("cannot list listeners \u2014 ") + scan.error;
    QStringList lines;
    for (const PortListener &socket : scan.sockets) {
        // The limit counts sockets, not processes: one process with two sockets takes two of the
        // three lines.
        if (lines.size() == kSummaryLines)
            break;
        lines.append(socket.command + QStringLiteral(" pid=") + QString::number(socket.pid));
    }
    return lines.join(QLatin1Char('\n'));
}

QCoro::Task<QString> summary(int port, CancelToken token)
{
    // Named first: GCC 12 crashes on this co_await as an argument under the sanitizers.
    const ListenerScan found = co_await scan(port, token);
    co_return summaryOf(found);
}

QCoro::Task<bool> hasListener(int port, std::chrono::milliseconds timeout)
{
    QTcpSocket socket;
    // With an application-wide proxy in effect, the outcome could describe the proxy rather than
    // the local port.
    socket.setProxy(QNetworkProxy::NoProxy);
    enum { Connected, Failed, TimedOut };
    WaitAny wait;
    wait.onSignal(&socket, &QTcpSocket::connected, Connected)
        .onSignal(&socket, &QTcpSocket::errorOccurred, Failed)
        .onTimeout(timeout, TimedOut);
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(port));
    const int outcome = co_await wait;
    socket.abort();
    // Any socket error reads as no listener, not only a refused connection.
    co_return outcome != Failed;
}

} // namespace velk::PortListeners
