#include "VELKAppSupport.h"

#include <QDir>
#include <QStandardPaths>

#include <mutex>

namespace velk {

namespace {

std::mutex &directoryLock()
{
    static std::mutex lock;
    return lock;
}

QString fallbackSupportRoot()
{
#ifdef Q_OS_MACOS
    return QDir::homePath() + QStringLiteral("/Library/Application Support");
#else
    return QDir::homePath() + QStringLiteral("/.local/share");
#endif
}

} // namespace

QString VELKAppSupport::directory()
{
    std::lock_guard guard(directoryLock());
    QString root = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (root.isEmpty())
        root = fallbackSupportRoot();
    const QString folder = QDir::cleanPath(root + QStringLiteral("/VELK"));
    QDir().mkpath(folder);
    return folder;
}

QString VELKAppSupport::file(const QString &name)
{
    return directory() + QLatin1Char('/') + name;
}

} // namespace velk
