#include "ServiceLog.h"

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

// Creates the folder and each missing parent; the folders made here are the
// user's alone. Folders that exist keep their mode, except the logs' own
// (`own`), which is made the user's alone when it is the user's.
bool makeFolder(const QString &path, bool own, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            *error = path + QStringLiteral(": not a folder");
            return false;
        }
        if (own && info.st_uid == ::getuid() && (info.st_mode & 077) != 0)
            ::chmod(native.constData(), 0700);
        return true;
    }
    const QString parent = QFileInfo(path).path();
    if (parent != path && !makeFolder(parent, false, error))
        return false;
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        *error = path + QStringLiteral(": ") + errnoText(errno);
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
    if (!makeFolder(folder(), true, &log.m_error))
        return log;

    // Created under a name of its own with mode 0600 from the first moment,
    // then put in the former file's place: a reader that had the former one
    // open never sees this launch's output, and a link at the name is
    // replaced, never followed.
    const QString temporary = log.m_path + QStringLiteral(".%1.new").arg(QRandomGenerator::global()->generate(), 8,
                                                                         16, QLatin1Char('0'));
    const QByteArray native = QFile::encodeName(temporary);
    const int write = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (write < 0) {
        log.m_error = temporary + QStringLiteral(": ") + errnoText(errno);
        return log;
    }
    const int read = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (read < 0 || ::rename(native.constData(), QFile::encodeName(log.m_path).constData()) != 0) {
        log.m_error = log.m_path + QStringLiteral(": ") + errnoText(errno);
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

ServiceLog::ServiceLog(ServiceLog &&other) noexcept
    : m_path(std::move(other.m_path)), m_error(std::move(other.m_error)), m_write(std::exchange(other.m_write, -1)),
      m_read(std::exchange(other.m_read, -1))
{
}

ServiceLog &ServiceLog::operator=(ServiceLog &&other) noexcept
{
    if (this != &other) {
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
    return std::exchange(m_read, -1);
}

void ServiceLog::close()
{
    if (m_write >= 0)
        ::close(m_write);
    if (m_read >= 0)
        ::close(m_read);
    m_write = m_read = -1;
}

} // namespace velk
