#include "TeardownBody.h"

#include "services/gateway/GatewaySupervisor.h"
#include "services/voice/VoiceStackSupervisor.h"

#include "common/Async.h"

#include <algorithm>

#include <unistd.h>

namespace velk::bodies {

namespace {

constexpr int kRechecks = 10;
constexpr std::chrono::milliseconds kRecheckPause{200};

QString portList(QList<int> ports, const QString &separator)
{
    std::sort(ports.begin(), ports.end());
    QStringList texts;
    for (int port : ports)
        texts << QString::number(port);
    return texts.join(separator);
}

void appendBlock(QStringList &log, const QString &title, const PortSnapshot &snapshot)
{
    log << title;
    for (const QString &line : snapshot.lines)
        log << QStringLiteral("  ") + line;
}

// Why a listener that outlived the teardown was not ended: one line per
// listening process of another user, which the port freeing never signals.
void appendLeftAlone(QStringList &log, const PortSnapshot &snapshot)
{
    const qint64 user = ::getuid();
    QList<qint64> named;
    for (const auto &[port, socket] : snapshot.listeners) {
        if (socket.uid < 0 || socket.uid == user || named.contains(socket.pid))
            continue;
        named << socket.pid;
        log << QStringLiteral("left alone: %1 pid=%2 on :%3 belongs to another user (uid %4)")
                   .arg(socket.command)
                   .arg(socket.pid)
                   .arg(port)
                   .arg(socket.uid);
    }
}

} // namespace

QCoro::Task<PortSnapshot> snapshotListenPorts(QList<int> ports, CancelToken token)
{
    PortSnapshot snapshot;
    for (int port : ports) {
        const QString prefix = QLatin1Char(':') + QString::number(port);
        const ListenerScan scan = co_await PortListeners::scan(port, token);
        if (!scan.ok()) {
            snapshot.unknownPorts << port;
            if (snapshot.firstError.isEmpty())
                snapshot.firstError = scan.error;
            snapshot.lines << prefix + QStringLiteral(" lsof error: ") + scan.error;
            continue;
        }
        if (scan.sockets.isEmpty()) {
            snapshot.lines << prefix + QStringLiteral(" clear");
            continue;
        }
        snapshot.busyPorts << port;
        for (const PortListener &socket : scan.sockets) {
            snapshot.listeners.append({port, socket});
            snapshot.lines << prefix + QLatin1Char(' ') + socket.command + QStringLiteral(" pid=")
                    + QString::number(socket.pid) + QLatin1Char(' ') + socket.address;
        }
    }
    co_return snapshot;
}

QCoro::Task<CheckOutcome> portsCleanup(CheckContext context)
{
    const QList<int> ports{context.ports.gateway, context.ports.sfu, context.ports.agent};
    QStringList log;
    // Once the check is cancelled (its time is up) no helper program starts
    // any more and no pause is waited out: the body returns within moments.
    const PortSnapshot before = co_await snapshotListenPorts(ports, context.token);
    appendBlock(log, QStringLiteral("before:"), before);

    co_await context.gateway.stop();
    if (context.voiceStack)
        co_await context.voiceStack->stop(true, context.token, context.stepLog);
    for (int port : ports)
        co_await PortListeners::freeListenPort(port, PortListeners::kSettlePause, context.token);

    for (int check = 0; check < kRechecks; ++check) {
        co_await sleepUnlessCancelled(kRecheckPause, context.token);
        const PortSnapshot again = co_await snapshotListenPorts(ports, context.token);
        if (again.busyPorts.isEmpty())
            break;
        for (int port : again.busyPorts)
            co_await PortListeners::freeListenPort(port, PortListeners::kSettlePause, context.token);
    }

    const PortSnapshot after = co_await snapshotListenPorts(ports, context.token);
    appendBlock(log, QStringLiteral("after:"), after);
    appendLeftAlone(log, after);
    const QString text = log.join(QLatin1Char('\n'));

    if (!after.busyPorts.isEmpty())
        co_return CheckOutcome{DiagStatus::Fail,
                               QStringLiteral("Still listening on ") + portList(after.busyPorts, QStringLiteral(", ")),
                               text};
    // Listeners that could not be listed are never taken for a clear port.
    if (!after.unknownPorts.isEmpty()) {
        co_return CheckOutcome{DiagStatus::Fail,
                               QStringLiteral("Could not check ports ")
                                   + portList(after.unknownPorts, QStringLiteral(", ")) + QStringLiteral(" \u2014 ")
                                   + after.firstError,
                               text};
    }
    if (!before.busyPorts.isEmpty())
        co_return CheckOutcome{DiagStatus::Pass,
                               QStringLiteral("Cleared ports ") + portList(before.busyPorts, QStringLiteral(", ")),
                               text};
    co_return CheckOutcome{DiagStatus::Pass,
                           QStringLiteral("Ports ")
                               + QStringList{QString::number(ports[0]), QString::number(ports[1]),
                                             QString::number(ports[2])}
                                     .join(QLatin1Char('/'))
                               + QStringLiteral(" clear"),
                           text};
}

} // namespace velk::bodies
