#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace velk {

// Safe access to the secrets file on disk.
namespace secretsfile {

inline constexpr qint64 kMaxBytes = 1024 * 1024;

// What identifies one version of the file: a rename or a rewrite changes it.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    bool operator==(const Identity &) const = default;
};

struct Read {
    bool exists = false;
    QByteArray bytes;
    Identity identity;
    // One line when the file exists but is not a regular file (a link to one
    // is fine), cannot be opened or read, or is larger than 1 MiB. Such a
    // file is never written.
    QString error;

    bool sameAs(const Read &other) const
    {
        return exists == other.exists && error == other.error && identity == other.identity && bytes == other.bytes;
    }
};

// Reads the file without blocking (a FIFO never hangs the caller) and at most
// 1 MiB. A missing file (also a link to nothing) reads as not existing.
Read read(const QString &path);

// Where a write must put the new file: the final target when the path is a
// link (also a link to a file that does not exist yet), else the path.
QString writeTarget(const QString &path);

// Writes the bytes to a private (0600) temporary file in the target's own
// folder and flushes it. Returns its path, or empty with the error set.
QString writeTemporary(const QString &target, const QByteArray &bytes, QString *error);

// Renames the temporary file over the target and flushes the folder. False
// with the error set (the temporary file removed) when that fails.
bool replace(const QString &temporary, const QString &target, QString *error);

// The line for a lock that another writer held longer than waitMs (0: at
// the one moment it was tried).
QString lockHeldMessage(const QString &lockPath, int waitMs);

// An exclusive advisory lock (flock) on the lock file beside the secrets
// file, held while the object lives.
class Lock {
public:
    // Waits at most waitMs for the lock (0: tries once, without waiting);
    // ok() tells whether it was taken.
    Lock(const QString &lockPath, int waitMs);
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    bool ok() const { return m_fd >= 0 && m_error.isEmpty(); }
    QString error() const { return m_error; }
    // True when it was not taken only because another writer holds it.
    bool heldByAnother() const { return m_heldByAnother; }

private:
    int m_fd = -1;
    QString m_error;
    bool m_heldByAnother = false;
};

} // namespace secretsfile

} // namespace velk
