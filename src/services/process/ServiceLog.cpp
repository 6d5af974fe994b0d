/*
 * Creates a new, private log file for one launch of a child process and manages the two
 * descriptors on it, one for writing and one for reading. startAfresh() checks the folder, creates
 * the file under a temporary name and renames it into place; the object it returns holds either
 * both descriptors or an error text. route() belongs before the child's start and
 * takeTailDescriptor() after it. Both decide by isOpen(), so the object must not be moved from or
 * reassigned in between.
 */
#include "ServiceLog.h"

#include "common/ChildProcess.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace velk {

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Makes the folder and each missing parent (mode 0700) as any program does:
// an existing folder, or a link to one, is used as it is.
bool makeUsersFolder(const QString &path, QString *reason)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // stat() follows links, so a link to a folder passes. A dangling link gives ENOENT here,
    // EEXIST from mkdir() and ENOENT again from the second stat(), and so ends as an error.
    if (::stat(native.constData(), &info) != 0) {
        if (errno != ENOENT) {
            *reason = path + QStringLiteral(": ") + errnoText(errno);
            return false;
        }
        const QString parent = QFileInfo(path).path();
        // Parents are made first, from the top down. The recursion ends at a folder that exists or
        // at a path that is its own parent, such as "/".
        if (parent != path && !makeUsersFolder(parent, reason))
            return false;
        // Another process may have made the folder since the first stat(), so EEXIST is no
        // failure; the second stat() finds out what is there.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            *reason = path + QStringLiteral(": ") + errnoText(errno);
            return false;
        }
        if (::stat(native.constData(), &info) != 0) {
            *reason = path + QStringLiteral(": ") + errnoText(errno);
            return false;
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        *reason = path + QStringLiteral(": ") + errnoText(ENOTDIR);
        return false;
    }
    return true;
}

// The logs' own folder, which this app makes: the user's own folder, not a
// link, made the user's alone (0700).
bool makeOwnFolder(const QString &path, QString *reason)
{
    if (!makeUsersFolder(QFileInfo(path).path(), reason))
        return false;
    const QByteArray native = QFile::encodeName(path);
    // The folder usually exists from an earlier launch, so EEXIST passes and the checks below
    // decide whether it is acceptable.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        *reason = errnoText(errno);
        return false;
    }
    struct stat info {};
    // lstat() describes a link itself; with stat() the link test below could never be true.
    if (::lstat(native.constData(), &info) != 0) {
        *reason = errnoText(errno);
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        *reason = QStringLiteral("the folder is a link");
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *reason = errnoText(ENOTDIR);
        return false;
    }
    if (info.st_uid != ::getuid()) {
        *reason = QStringLiteral("the folder belongs to user %1").arg(info.st_uid);
        return false;
    }
    // 077 covers the group's and others' permissions: 0755 leaves 055 and is tightened, while 0700
    // leaves 0 and needs no chmod().
    if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        *reason = errnoText(errno);
        return false;
    }
    return true;
}

} // namespace

QString ServiceLog::folder()
{
    QString root = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (root.isEmpty())
        root = QDir::homePath() + QStringLiteral("/.cache");
    return QDir::cleanPath(root + QStringLiteral("/VELK/logs"));
}

QString ServiceLog::path(const QString &fileName)
{
    return folder() + QLatin1Char('/') + fileName;
}

ServiceLog ServiceLog::startAfresh(const QString &fileName)
{
    ServiceLog log;
    log.m_path = path(fileName);
    const QString logFolder = folder();
    // Only the error is set; both descriptors keep their -1, so isOpen() stays false.
    const auto fail = [&](const QString &reason) {
        log.m_error = QStringLiteral("log file %1 could not be made in %2: %3").arg(fileName, logFolder, reason);
    };
    QString reason;
    if (!makeOwnFolder(logFolder, &reason)) {
        fail(reason);
        return log;
    }

    // Created under a name of its own with mode 0600 from the first moment,
    // then put in the former file's place: a reader that had the former one
    // open never sees this launch's output, and a link at the name is
    // replaced, never followed.
    const QString temporary = log.m_path
        + QStringLiteral(".%1.new").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    const QByteArray native = QFile::encodeName(temporary);
    // O_EXCL refuses a name that already exists, even as a link, and O_APPEND puts each write at
    // the file's current end.
    const int write = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (write < 0) {
        fail(errnoText(errno));
        return log;
    }
    // A second open is needed because a duplicate of the first descriptor would be write-only too.
    // It happens before the rename, while the temporary name still leads to the file just created;
    // the final name may be replaced by another launch.
    const int read = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (read < 0 || ::rename(native.constData(), QFile::encodeName(log.m_path).constData()) != 0) {
        // errno is read first because unlink() and close() may overwrite it.
        fail(errnoText(errno));
        ::unlink(native.constData());
        ::close(write);
        if (read >= 0)
            ::close(read);
        return log;
    }
    log.m_write = write;
    log.m_read = read;
    return log;
}

// The source is left with -1 in both descriptors, so its destructor cannot close numbers that now
// belong to this object.
ServiceLog::ServiceLog(ServiceLog &&other) noexcept
    : m_path(std::move(other.m_path)), m_error(std::move(other.m_error)), m_write(std::exchange(other.m_write, -1)),
      m_read(std::exchange(other.m_read, -1))
{
}

ServiceLog &ServiceLog::operator=(ServiceLog &&other) noexcept
{
    if (this != &other) {
        // Descriptors held so far would leak if they were overwritten unclosed.
        close();
        m_path = std::move(other.m_path);
        m_error = std::move(other.m_error);
        m_write = std::exchange(other.m_write, -1);
        m_read = std::exchange(other.m_read, -1);
    }
    return *this;
}

ServiceLog::~ServiceLog()
{
    close();
}

int ServiceLog::takeReadDescriptor()
{
    // With -1 left behind, close() skips the descriptor, and the caller can go on reading after
    // this object is gone.
    return std::exchange(m_read, -1);
}

void ServiceLog::route(ChildProcessSpec &childSpec) const
{
    childSpec.standardOutput = OutputTarget::Null;
    childSpec.standardError = isOpen() ? OutputTarget::File : OutputTarget::Pipe;
    // This is -1 when there is no log file, in which case standard error is set to the pipe.
    childSpec.outputFile = m_write;
}

int ServiceLog::takeTailDescriptor(ChildProcess &child)
{
    // With a log file, a second call returns -1, since the descriptor can be taken once.
    return isOpen() ? takeReadDescriptor() : child.takeStandardError();
}

void ServiceLog::close()
{
    if (m_write >= 0)
        ::close(m_write);
    if (m_read >= 0)
        ::close(m_read);
    // The reset makes a repeated call harmless.
    m_write = m_read = -1;
}

} // namespace velk
