#pragma once

#include <QList>
#include <QString>

namespace velk::test {

// The processes whose parent is this test process, zombies included (read
// from /proc): what a test leaves behind shows here.
QList<qint64> ownChildren();

// Whether the process exists and is not a zombie.
bool processAlive(qint64 pid);

// The owner's user id, -1 when the process is gone.
qint64 processUid(qint64 pid);

// Waits (spinning the event loop) until this process has no children left;
// false when some remain after the limit. Tests end with this.
bool noChildrenLeft(int limitMs = 10000);

} // namespace velk::test
