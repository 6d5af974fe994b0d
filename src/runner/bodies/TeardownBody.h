#pragma once

#include "CheckContext.h"

#include "services/process/PortListeners.h"

#include <QCoroTask>
#include <QList>
#include <QStringList>

#include <utility>

// The last check: the local ports torn down and verified free.
namespace velk::bodies {

// One look at a list of ports with lsof.
struct PortSnapshot {
    // Ports with at least one listener, in the order looked at.
    QList<int> busyPorts;
    // Every listening socket found, with its port.
    QList<std::pair<int, PortListener>> listeners;
    // Ports whose listeners could not be listed (lsof missing or failing).
    QList<int> unknownPorts;
    QString firstError;
    // ":PORT clear", ":PORT <command> pid=<pid> <address>" per socket, or
    // ":PORT lsof error: <reason>".
    QStringList lines;
};

// Once the token is cancelled, no lsof is started any more: the ports left
// read as lsof errors.
QCoro::Task<PortSnapshot> snapshotListenPorts(QList<int> ports, CancelToken token = {});

// ports.cleanup: stops the gateway and the voice stack, kills what still
// listens on the three ports, re-checks up to ten times and reports what
// listened before and after.
QCoro::Task<CheckOutcome> portsCleanup(CheckContext context);

} // namespace velk::bodies
