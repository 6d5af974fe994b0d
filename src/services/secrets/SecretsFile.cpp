#include "SecretsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <thread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::secretsfile {

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

Identity identityOf(const struct stat &st)
{
    Identity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = qint64(st.st_size);
    id.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

} // namespace

Read read(const QString &path)
{
    Read result;
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT)
            return result; // a missing file reads as empty
        result.exists = true;
        result.error = QStringLiteral("Cannot read %1: %2").arg(path, errnoText(e));
        return result;
    }
    result.exists = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result.error = QStringLiteral("Cannot read %1: %2").arg(path, errnoText(errno));
        ::close(fd);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = QStringLiteral("Cannot read %1: it is %2, not a regular file").arg(path, kindOf(st.st_mode));
        ::close(fd);
        return result;
    }
    result.identity = identityOf(st);
    if (st.st_size > kMaxBytes) {
        result.error = QStringLiteral("Cannot read %1: it is larger than 1 MiB").arg(path);
        ::close(fd);
        return result;
    }
    QByteArray bytes(kMaxBytes + 1, Qt::Uninitialized);
    qint64 total = 0;
    while (total < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result.error = QStringLiteral("Cannot read %1: %2").arg(path, errnoText(errno));
            ::close(fd);
            return result;
        }
        if (n == 0)
            break;
        total += n;
    }
    ::close(fd);
    if (total > kMaxBytes) {
        result.error = QStringLiteral("Cannot read %1: it is larger than 1 MiB").arg(path);
        return result;
    }
    bytes.truncate(total);
    result.bytes = std::move(bytes);
    return result;
}

QString writeTarget(const QString &path)
{
    QString current = path;
    for (int hops = 0; hops < 40; ++hops) {
        const QFileInfo info(current);
        if (!info.isSymLink())
            return current;
        const QByteArray name = QFile::encodeName(current);
        char buffer[4096];
        const ssize_t n = ::readlink(name.constData(), buffer, sizeof buffer - 1);
        if (n < 0)
            return current;
        const QString target = QFile::decodeName(QByteArray(buffer, n));
        current = QDir::cleanPath(QDir::isAbsolutePath(target) ? target
                                                               : info.absolutePath() + QLatin1Char('/') + target);
    }
    return current;
}

QString writeTemporary(const QString &target, const QByteArray &bytes, QString *error)
{
    QByteArray tmpl = QFile::encodeName(target) + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tmpl.data()); // O_CREAT|O_EXCL, mode 0600
    if (fd < 0) {
        *error = QStringLiteral("Cannot create a temporary file next to %1: %2").arg(target, errnoText(errno));
        return {};
    }
    auto fail = [&](const QString &what) {
        const int e = errno;
        ::close(fd);
        ::unlink(tmpl.constData());
        *error = QStringLiteral("Cannot write %1: %2 (%3)").arg(target, what, errnoText(e));
        return QString();
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        return fail(QStringLiteral("chmod"));
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(QStringLiteral("write"));
        }
        written += n;
    }
    if (::fsync(fd) != 0)
        return fail(QStringLiteral("fsync"));
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmpl.constData());
        *error = QStringLiteral("Cannot write %1: close (%2)").arg(target, errnoText(e));
        return {};
    }
    return QFile::decodeName(tmpl);
}

bool replace(const QString &temporary, const QString &target, QString *error)
{
    const QByteArray tmp = QFile::encodeName(temporary);
    if (::rename(tmp.constData(), QFile::encodeName(target).constData()) != 0) {
        const int e = errno;
        ::unlink(tmp.constData());
        *error = QStringLiteral("Cannot replace %1: %2").arg(target, errnoText(e));
        return false;
    }
    // Make the rename itself durable.
    const int dirFd = ::open(QFile::encodeName(QFileInfo(target).absolutePath()).constData(), O_RDONLY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

QString lockHeldMessage(const QString &lockPath, int waitMs)
{
    if (waitMs <= 0)
        return QStringLiteral("Another writer holds %1; nothing was written").arg(lockPath);
    return QStringLiteral("Another writer holds %1 for more than %2 s; nothing was written")
        .arg(lockPath)
        .arg(waitMs / 1000.0);
}

Lock::Lock(const QString &lockPath, int waitMs)
{
    m_fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        m_error = QStringLiteral("Cannot open the lock file %1: %2").arg(lockPath, errnoText(errno));
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_error = QStringLiteral("Cannot lock %1: %2").arg(lockPath, errnoText(errno));
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_heldByAnother = true;
            m_error = lockHeldMessage(lockPath, waitMs);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Lock::~Lock()
{
    if (m_fd >= 0)
        ::close(m_fd); // releases the lock
}

} // namespace velk::secretsfile
