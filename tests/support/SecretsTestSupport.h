#pragma once

#include "services/secrets/MCPEnvStore.h"
#include "services/secrets/VELKAppSupport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velk::test {

// Settings as the application stores them.
inline QSettings appSettings()
{
    return QSettings(QStringLiteral("VELK"), QStringLiteral("VELK Diags"));
}

// Removes the secrets folder and every setting of the test's private home,
// so each test starts from nothing (each store instance has its own cache).
inline void resetSecretsAndSettings()
{
    const QString folder = VELKAppSupport::directory();
    ASSERT_TRUE(folder.startsWith(testHome())) << "refusing to touch " << folder.toStdString();
    QDir(folder).removeRecursively();
    QSettings settings(QStringLiteral("VELK"), QStringLiteral("VELK Diags"));
    settings.clear();
    settings.sync();
}

// Saves one value into the secrets file through a store of its own.
inline bool saveToSecretsFile(const QString &key, const QString &value)
{
    MCPEnvStore store;
    return store.saveValue(key, value);
}

inline QString secretsPath()
{
    return VELKAppSupport::file(QStringLiteral(".env"));
}

inline QByteArray readBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

inline void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

inline int fileMode(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

inline const QByteArray kHeader = QByteArray("# VELK local secrets \xE2\x80\x94 never commit this file\n"
                                             "# Managed MCP tokens rotate each time a managed server is enabled.\n");

} // namespace velk::test
