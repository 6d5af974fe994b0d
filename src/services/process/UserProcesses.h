#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>

namespace velk {

// One process as /proc shows it: its id and its argument list, split where
// the program's arguments are split (never at blanks inside an argument).
struct ProcessArguments {
    qint64 pid = 0;
    QStringList arguments;
    // Its parent's process id; 0 when it could not be read.
    qint64 parent = 0;
    // Its process group; 0 when it could not be read. What a group's leader
    // forks stays in its group when the leader has ended, unless it moved.
    qint64 group = 0;
};

// The processes of this user that this process can see, read from /proc:
// those whose real user id is this process's, except this process itself
// and process 1. Linux only; elsewhere the list is empty.
namespace UserProcesses {

// Every such process with a non-empty argument list (kernel threads have none).
QList<ProcessArguments> list();
// The same list, read on a worker thread: reading every process's files takes
// a while on a machine with thousands of them, and the GUI thread's event loop
// runs meanwhile.
QCoro::Task<QList<ProcessArguments>> listOffThread();

// The argument list /proc/<pid>/cmdline shows; empty when the process is
// gone or shows none (in the middle of an exec, or exiting).
QStringList arguments(qint64 pid);

// Sends SIGTERM to the process when it is still one of this user's and
// `judge` still accepts its argument list, read again through a handle on
// the process itself, so a process id reused meanwhile is never signalled.
// True when the signal was sent.
bool terminateIf(qint64 pid, const std::function<bool(const QStringList &)> &judge);
// The same with another signal.
bool signalIf(qint64 pid, int signalNumber, const std::function<bool(const QStringList &)> &judge);

// The log line of a process that was sent a signal:
// "sent SIGTERM: <its arguments joined by blanks> pid=<its id>", on one line
// (line breaks inside arguments become blanks), every held key masked and
// tokens and URL queries redacted as in every log, at most maxChars
// characters: a longer argument list is cut and ends with "…", the id stays.
QString signalledLine(const QString &signalName, const ProcessArguments &process, const QStringList &heldKeys,
                      qsizetype maxChars = 200);

} // namespace UserProcesses

} // namespace velk
