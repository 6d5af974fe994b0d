#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QProcess;

namespace velk::test {

// The processes whose parent is this test process, zombies included (read
// from /proc): what a test leaves behind shows here.
QList<qint64> ownChildren();
// The same for any process.
QList<qint64> childrenOf(qint64 parent);

// Whether the process exists and is not a zombie.
bool processAlive(qint64 pid);

// The owner's user id, -1 when the process is gone.
qint64 processUid(qint64 pid);

// The argument list /proc/<pid>/cmdline shows, empty when the process is
// gone or shows none.
QStringList processArguments(qint64 pid);

// Starts the program and waits until the process shows the program's own
// arguments in /proc. QProcess reports the start as soon as the exec has
// closed its close-on-exec pipe, which comes before the kernel publishes the
// new argument list: a look at the process list in between reads an empty
// command line. A test that then expects its program to be found by its
// command line starts it with this. False when it did not start, or did not
// show its arguments within the limit (a hang bound).
bool startShowingArguments(QProcess &process, const QString &program, const QStringList &arguments,
                           int limitMs = 10000);

// Waits (spinning the event loop) until this process has no children left;
// false when some remain after the limit. Tests end with this.
bool noChildrenLeft(int limitMs = 10000);

} // namespace velk::test
