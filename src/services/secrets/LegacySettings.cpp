#include "LegacySettings.h"

#include <QDebug>
#include <QLockFile>
#include <QSettings>

#include <mutex>
#include <set>

namespace velk::legacysettings {

namespace {

QSettings appSettings()
{
    return QSettings(QStringLiteral("VELK"), QStringLiteral("VELK Diags"));
}

// Says once per setting why it stays, not at every key read.
void warnOnce(const QString &name, const QString &lockPath)
{
    static std::mutex lock;
    static std::set<QString> warned;
    std::lock_guard guard(lock);
    if (!warned.insert(name).second)
        return;
    qWarning().noquote() << QStringLiteral("Kept the setting %1 for a later launch: another program holds %2")
                                .arg(name, lockPath);
}

} // namespace

std::optional<QString> read(const QString &name)
{
    const QSettings settings = appSettings();
    if (!settings.contains(name))
        return std::nullopt;
    return settings.value(name).toString();
}

bool removeWithoutWaiting(const QString &name)
{
    QSettings settings = appSettings();
    if (!settings.contains(name))
        return true;
    // QSettings writes under this lock and waits for it without a bound. Look
    // first, without waiting, and let go again at once: QSettings takes it
    // itself, and would wait for this process as for any other.
    const QString lockPath = settings.fileName() + QStringLiteral(".lock");
    {
        QLockFile probe(lockPath);
        if (!probe.tryLock(0)) {
            if (probe.error() == QLockFile::LockFailedError)
                warnOnce(name, lockPath);
            return false;
        }
    }
    settings.remove(name);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

} // namespace velk::legacysettings
