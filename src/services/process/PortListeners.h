#pragma once

#include "common/Cancellation.h"

#include <QList>
#include <QString>

#include <QCoroTask>

#include <chrono>

namespace velk {

// One listening TCP socket as lsof reports it.
struct PortListener {
    qint64 pid = 0;
    QString command;
    qint64 uid = -1;
    QString address; // e.g. "127.0.0.1:8741", "*:7880", "[::1]:8081"
};

// Who listens on a port. A failed look (lsof missing, failing or too slow)
// carries an error and never reads as "nobody".
struct ListenerScan {
    QString error;
    QList<PortListener> sockets;

    bool ok() const { return error.isEmpty(); }
};

// What freeing a port did.
struct PortFreeing {
    QString error;        // the look at the port failed: nothing was killed
    QList<qint64> killed; // sent SIGKILL
    QList<qint64> spared; // this process, or a process of another user
};

// The tools that take local TCP ports back: lsof run directly (only the
// port number enters its command line) and kill(2) on the process ids it
// names. This process and processes of other users are never signalled.
// Once the caller's token is cancelled, a running lsof is killed, none is
// started any more (the look fails with the reason) and pauses end at once.
namespace PortListeners {

inline constexpr std::chrono::milliseconds kLsofTimeout{5000};
inline constexpr std::chrono::milliseconds kSettlePause{150};

// Every socket listening on the TCP port, IPv4 and IPv6, any address.
QCoro::Task<ListenerScan> scan(int port, CancelToken token = {});

// Kills (SIGKILL) every listener on the port that this user owns, except
// this process, then pauses `settle` (the full length unless the token is
// cancelled).
QCoro::Task<PortFreeing> freeListenPort(int port, std::chrono::milliseconds settle = kSettlePause,
                                        CancelToken token = {});

// Up to three lines, one per listening socket: the command, " pid=" and the
// process id; empty when nothing listens; a line naming the failure when
// the listeners could not be looked up.
QCoro::Task<QString> summary(int port, CancelToken token = {});

// Whether something accepts TCP connections on 127.0.0.1 at the port. A
// connect that neither succeeds nor fails within the timeout counts as a
// listener (the port is not clear).
QCoro::Task<bool> hasListener(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The lines of summary() for a scan.
QString summaryOf(const ListenerScan &scan);

} // namespace PortListeners

} // namespace velk
