/*
 * Lists the current user's processes from /proc and signals one of them after a caller-supplied
 * test has accepted its command line. The listing can run directly or on a small thread pool of
 * its own. Each signal goes through signalIf(), which takes a handle on the process before it
 * looks at it, so that the look and the signal concern the same process. Outside Linux the list is
 * empty and nothing is signalled.
 */
#include "UserProcesses.h"

#include "common/OffThread.h"
#include "common/Redact.h"
#include "common/SecretKeys.h"
#include "common/Text.h"

#include <QDir>
#include <QFile>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velk::UserProcesses {

namespace {

// The real user id from /proc/<pid>/status, -1 when it cannot be read.
qint64 realUid(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The line holds the real, effective, saved and file system ids in that order, separated
        // by tabs; simplified() turns the tabs into blanks, and the first value is the real id.
        if (line.startsWith("Uid:"))
            return line.mid(4).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

struct Lineage {
    qint64 parent = 0;
    qint64 group = 0;
};

// The parent's id and the process group from /proc/<pid>/stat ("pid (name)
// state ppid pgrp ..."; the name may hold blanks and parentheses), 0 where
// they cannot be read.
Lineage lineageOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = file.readAll();
    // The name may itself contain ")", so only the last one ends it: "42 (a) b) S 1 42" leaves "S
    // 1 42", with the state at index 0, parent 1 at index 1 and group 42 at index 2.
    const qsizetype nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return {};
    const QList<QByteArray> fields = stat.mid(nameEnd + 1).simplified().split(' ');
    return Lineage{fields.size() > 1 ? fields.at(1).toLongLong() : 0,
                   fields.size() > 2 ? fields.at(2).toLongLong() : 0};
}

bool mayBeSignalled(qint64 pid)
{
    // A status file that cannot be opened gives -1, which matches no user, so a process that has
    // vanished is refused.
    return pid > 1 && pid != qint64(::getpid()) && realUid(pid) == qint64(::getuid());
}

int openProcessHandle(qint64 pid)
{
#if defined(__linux__) && defined(SYS_pidfd_open)
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
    Q_UNUSED(pid);
    // The same error as from a kernel without the call, so signalIf() needs just one fallback.
    errno = ENOSYS;
    return -1;
#endif
}

bool signalThroughHandle(int handle, int signalNumber)
{
#if defined(__linux__) && defined(SYS_pidfd_send_signal)
    return ::syscall(SYS_pidfd_send_signal, handle, signalNumber, nullptr, 0) == 0;
#else
    Q_UNUSED(handle);
    Q_UNUSED(signalNumber);
    return false;
#endif
}

// The process scans' own pool: a scan never waits for other blocking work.
QThreadPool &scanPool()
{
    static QThreadPool pool;
    // The initializer of a local static runs once, even with several threads arriving together, so
    // the limit is set before any caller gets the pool.
    static const bool configured = [] {
        pool.setMaxThreadCount(2);
        return true;
    }();
    (void)configured;
    return pool;
}

} // namespace

QStringList arguments(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray raw = file.readAll();
    // Each argument ends with a NUL, so "sleep\0005\000" would otherwise split into three parts.
    // Only one NUL is removed, which preserves an empty last argument.
    if (raw.endsWith('\0'))
        raw.chop(1);
    // Kernel threads and zombies have an empty command line; list() leaves them out.
    if (raw.isEmpty())
        return {};
    QStringList split;
    for (const QByteArray &argument : raw.split('\0'))
        split << QString::fromLocal8Bit(argument);
    return split;
}

QList<ProcessArguments> list()
{
    QList<ProcessArguments> processes;
#ifdef __linux__
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // /proc also holds folders that are no processes, such as "sys", and their names fail the
        // conversion.
        if (!numeric || !mayBeSignalled(pid))
            continue;
        QStringList shown = arguments(pid);
        if (!shown.isEmpty()) {
            // If the process exits between the two reads, it is still listed, with 0 as parent and
            // group.
            const Lineage lineage = lineageOf(pid);
            processes.append(ProcessArguments{pid, std::move(shown), lineage.parent, lineage.group});
        }
    }
#endif
    return processes;
}

QCoro::Task<QList<ProcessArguments>> listOffThread()
{
    // The flag passed in is ignored, so a scan that has begun runs to its end.
    std::function<QList<ProcessArguments>(const std::atomic<bool> &)> scan = [](const std::atomic<bool> &) {
        return list();
    };
    co_return co_await runOffThread(scanPool(), std::move(scan));
}

bool terminateIf(qint64 pid, const std::function<bool(const QStringList &)> &judge)
{
    return signalIf(pid, SIGTERM, judge);
}

bool signalIf(qint64 pid, int signalNumber, const std::function<bool(const QStringList &)> &judge)
{
#ifdef __linux__
    // The handle names this very process: what is read after it was taken
    // either belongs to it, or the process is gone and the signal goes nowhere.
    const int handle = openProcessHandle(pid);
    // Any error but ENOSYS, such as ESRCH for a process already gone, means there is nothing to
    // signal.
    if (handle < 0) {
        // A kernel without process handles: look, then signal by id.
        if (errno != ENOSYS)
            return false;
        return mayBeSignalled(pid) && judge(arguments(pid)) && ::kill(pid_t(pid), signalNumber) == 0;
    }
    // The judge is asked only about processes that may be signalled. It must cope with an empty
    // list, which is what arguments() returns when the command line is empty or cannot be read.
    const bool accepted = mayBeSignalled(pid) && judge(arguments(pid));
    const bool sent = accepted && signalThroughHandle(handle, signalNumber);
    ::close(handle);
    // True means that the signal was sent, not that the process has ended.
    return sent;
#else
    Q_UNUSED(pid);
    Q_UNUSED(signalNumber);
    Q_UNUSED(judge);
    return false;
#endif
}

QString signalledLine(const QString &signalName, const ProcessArguments &process, const QStringList &heldKeys,
                      qsizetype maxChars)
{
    QString command = process.arguments.join(QLatin1Char(' '));
    // An argument may contain line breaks, which would spread the entry over several lines.
    for (QChar &c : command) {
        if (text::isLineBreak(c))
            c = QLatin1Char(' ');
    }
    // Secrets are hidden before shortening, because one cut in half might no longer be recognised.
    command = redactHeldSecrets(command, heldKeys);
    const QString head = QStringLiteral("sent ") + signalName + QStringLiteral(": ");
    const QString tail = QStringLiteral(" pid=") + QString::number(process.pid);
    // The command gets what the fixed parts leave: with maxChars 80, SIGTERM and pid 4242, the
    // head takes 14 and the tail 9, leaving 57. The minimum of 1 means that a very small maxChars
    // can be exceeded.
    return head + text::shorten(command, std::max<qsizetype>(1, maxChars - head.size() - tail.size())) + tail;
}

} // namespace velk::UserProcesses
