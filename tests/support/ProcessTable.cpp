/*
 * Reads the process table straight from /proc, so tests can find child processes, check that a
 * process still runs and see its owner. Parent and state come from the stat file, the user id from
 * the status file, and the argument list from UserProcesses. Nothing is cached: each call reads
 * anew, and a process that vanishes midway simply yields no fields. The two waiting helpers repeat
 * these reads through spinUntil until the table shows what they want or the limit passes.
 */
#include "ProcessTable.h"

#include "TestSupport.h"
#include "services/process/UserProcesses.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <chrono>
#include <unistd.h>

namespace velk::test {

namespace {

// The fields of /proc/<pid>/stat after the command name: state, ppid, …
QList<QByteArray> statFields(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = file.readAll();
    // The command name sits in parentheses and may itself hold spaces or parentheses, so only the
    // last one ends it. From "42 (a) b) S 7" the rest is "S 7": state at index 0, parent at index
    // 1.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return {};
    return line.mid(close + 2).split(' ');
}

} // namespace

QList<qint64> ownChildren()
{
    return childrenOf(::getpid());
}

QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QList<QByteArray> fields = statFields(pid);
        // A process that ended after the directory was listed has no fields, hence the size check
        // before index 1.
        if (fields.size() > 1 && fields.at(1).toLongLong() == parent)
            children.append(pid);
    }
    return children;
}

bool processAlive(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    return !fields.isEmpty() && fields.at(0) != "Z" && fields.at(0) != "X";
}

qint64 processUid(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The line lists the real id first, then the effective one and others, separated by tabs;
        // simplified() turns those into single spaces for the split.
        if (line.startsWith("Uid:"))
            return line.mid(4).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

QStringList processArguments(qint64 pid)
{
    return UserProcesses::arguments(pid);
}

bool startShowingArguments(QProcess &process, const QString &program, const QStringList &arguments, int limitMs)
{
    process.start(program, arguments);
    if (!process.waitForStarted(limitMs))
        return false;
    const qint64 pid = process.processId();
    // The program's own arguments end the list (an interpreter may come first).
    const auto showsThem = [&] {
        const QStringList shown = processArguments(pid);
        // Strictly greater, because the program itself comes before its arguments. With no
        // arguments expected, an empty command line therefore still counts as not shown.
        return shown.size() > arguments.size() && shown.mid(shown.size() - arguments.size()) == arguments;
    };
    // An early exit also ends the wait, so the state is checked once more to turn that case into
    // false.
    return spinUntil([&] { return showsThem() || process.state() != QProcess::Running; },
                     std::chrono::milliseconds(limitMs))
        && process.state() == QProcess::Running;
}

bool noChildrenLeft(int limitMs)
{
    return spinUntil([] { return ownChildren().isEmpty(); }, std::chrono::milliseconds(limitMs));
}

} // namespace velk::test
