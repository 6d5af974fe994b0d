// The log files of the supervised services: the user's alone, started afresh
// at each launch, and each tail reading its own child's file.
#include "services/process/ServiceLog.h"
#include "services/process/StderrTail.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace velk;

namespace {

struct stat statOf(const QString &path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

void writeText(int fd, const QByteArray &text)
{
    ASSERT_EQ(::write(fd, text.constData(), size_t(text.size())), ssize_t(text.size()));
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

TEST(ServiceLog, LiesInTheCacheFolderAndIsTheUsersAloneFromItsFirstMoment)
{
    EXPECT_EQ(ServiceLog::folder(),
              QDir::cleanPath(qEnvironmentVariable("XDG_CACHE_HOME") + QStringLiteral("/VELK/logs")));
    // With no mask at all, a file created readable by others would show it.
    const mode_t oldMask = ::umask(0);
    ServiceLog log = ServiceLog::startAfresh(QStringLiteral("mode-test.log"));
    ::umask(oldMask);
    ASSERT_TRUE(log.isOpen()) << log.error().toStdString();
    EXPECT_EQ(log.filePath(), ServiceLog::path(QStringLiteral("mode-test.log")));
    const struct stat file = statOf(log.filePath());
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(file.st_size, 0);
    EXPECT_EQ(statOf(ServiceLog::folder()).st_mode & 0777, 0700u);
    // Nothing but the log is left in the folder.
    EXPECT_EQ(QDir(ServiceLog::folder()).entryList(QDir::Files).filter(QStringLiteral("mode-test")),
              QStringList{QStringLiteral("mode-test.log")});
}

TEST(ServiceLog, EachLaunchStartsAFreshFileAndEachTailReadsItsOwn)
{
    const QString name = QStringLiteral("afresh-test.log");
    ServiceLog first = ServiceLog::startAfresh(name);
    ASSERT_TRUE(first.isOpen()) << first.error().toStdString();
    ProcessStderrTail firstTail;
    firstTail.startDraining(first.takeReadDescriptor());
    writeText(first.writeDescriptor(), "first launch\n");

    ServiceLog second = ServiceLog::startAfresh(name);
    ASSERT_TRUE(second.isOpen()) << second.error().toStdString();
    ProcessStderrTail secondTail;
    secondTail.startDraining(second.takeReadDescriptor());
    EXPECT_EQ(contents(second.filePath()), QByteArray());
    // The first child, still running, writes on into its own file, unseen.
    writeText(first.writeDescriptor(), "first, later\n");
    writeText(second.writeDescriptor(), "second launch\n");
    EXPECT_EQ(contents(second.filePath()), QByteArray("second launch\n"));
    EXPECT_EQ(firstTail.text(), QStringLiteral("first launch\nfirst, later\n"));
    EXPECT_EQ(secondTail.text(), QStringLiteral("second launch\n"));
}

// What lay at the name before: a file others could read, or a link to a
// file elsewhere. The link is replaced, never followed.
TEST(ServiceLog, WhatLayAtTheNameIsReplacedNotReused)
{
    const QString name = QStringLiteral("replace-test.log");
    ASSERT_TRUE(QDir().mkpath(ServiceLog::folder()));
    const QString path = ServiceLog::path(name);
    const QString elsewhere = QDir(ServiceLog::folder()).filePath(QStringLiteral("../elsewhere.txt"));
    struct Case {
        const char *name;
        bool link;
    };
    for (const Case &c : {Case{"a file readable by others", false}, Case{"a link", true}}) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        QFile::remove(elsewhere);
        {
            QFile old(c.link ? elsewhere : path);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("old text\n");
        }
        ::chmod(QFile::encodeName(c.link ? elsewhere : path).constData(), 0644);
        if (c.link) {
            ASSERT_TRUE(QFile::link(elsewhere, path));
        }

        ServiceLog log = ServiceLog::startAfresh(name);
        ASSERT_TRUE(log.isOpen()) << log.error().toStdString();
        writeText(log.writeDescriptor(), "new text\n");
        const struct stat file = statOf(path);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        EXPECT_EQ(file.st_mode & 0777, 0600u);
        EXPECT_EQ(contents(path), QByteArray("new text\n"));
        if (c.link) {
            EXPECT_EQ(contents(elsewhere), QByteArray("old text\n"));
        }
    }
}

// The folders above the logs' own are the user's: links there are followed
// (a cache folder on another disk). The logs' own folder is the app's: made
// the user's alone, never a link. Where the log cannot be made (the cache
// path is a regular file: that stops root too), the error is one line that
// names the folder and the reason.
TEST(ServiceLog, FollowsTheUsersLinksAboveItsOwnFolderAndChecksOnlyItsOwn)
{
    const QByteArray originalCache = qgetenv("XDG_CACHE_HOME");
    const auto restore = qScopeGuard([&] { qputenv("XDG_CACHE_HOME", originalCache); });
    struct Case {
        const char *name;
        // Prepares the cache folder under the root and returns the value of XDG_CACHE_HOME.
        std::function<QString(const QString &root)> prepare;
        // Where the log lands, under the root; empty: no log.
        const char *landsIn;
        // What the error holds when there is no log.
        const char *reason;
    };
    const auto link = [](const QString &target, const QString &at) {
        EXPECT_TRUE(QDir().mkpath(target));
        EXPECT_TRUE(QDir().mkpath(QFileInfo(at).path()));
        EXPECT_TRUE(QFile::link(target, at));
    };
    const std::vector<Case> cases{
        {"the cache folder a link to another disk",
         [&](const QString &root) {
             link(root + QStringLiteral("/disk/cache"), root + QStringLiteral("/home/.cache"));
             return root + QStringLiteral("/home/.cache");
         },
         "disk/cache/VELK/logs", nullptr},
        {"a link to a link above the VELK folder",
         [&](const QString &root) {
             link(root + QStringLiteral("/disk/cache"), root + QStringLiteral("/disk/alias"));
             link(root + QStringLiteral("/disk/alias"), root + QStringLiteral("/home/.cache"));
             return root + QStringLiteral("/home/.cache");
         },
         "disk/cache/VELK/logs", nullptr},
        {"the VELK folder a link",
         [&](const QString &root) {
             link(root + QStringLiteral("/disk/velk"), root + QStringLiteral("/home/.cache/VELK"));
             return root + QStringLiteral("/home/.cache");
         },
         "disk/velk/logs", nullptr},
        {"the logs folder open to others",
         [&](const QString &root) {
             EXPECT_TRUE(QDir().mkpath(root + QStringLiteral("/home/.cache/VELK/logs")));
             ::chmod(QFile::encodeName(root + QStringLiteral("/home/.cache/VELK/logs")).constData(), 0755);
             return root + QStringLiteral("/home/.cache");
         },
         "home/.cache/VELK/logs", nullptr},
        {"the logs folder a link",
         [&](const QString &root) {
             link(root + QStringLiteral("/disk/logs"), root + QStringLiteral("/home/.cache/VELK/logs"));
             return root + QStringLiteral("/home/.cache");
         },
         nullptr, "a link"},
        {"the cache path a regular file",
         [&](const QString &root) {
             QFile file(root + QStringLiteral("/home-cache-file"));
             EXPECT_TRUE(file.open(QIODevice::WriteOnly));
             return root + QStringLiteral("/home-cache-file");
         },
         nullptr, "Not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        qputenv("XDG_CACHE_HOME", QFile::encodeName(c.prepare(root.path())));
        ServiceLog log = ServiceLog::startAfresh(QStringLiteral("folder-test.log"));
        if (c.landsIn) {
            ASSERT_TRUE(log.isOpen()) << log.error().toStdString();
            writeText(log.writeDescriptor(), "written\n");
            const QString landed = root.filePath(QLatin1String(c.landsIn));
            EXPECT_EQ(contents(landed + QStringLiteral("/folder-test.log")), QByteArray("written\n"));
            const struct stat folder = statOf(landed);
            EXPECT_TRUE(S_ISDIR(folder.st_mode));
            EXPECT_EQ(folder.st_mode & 0777, 0700u);
        } else {
            EXPECT_FALSE(log.isOpen());
            const QString error = log.error();
            EXPECT_TRUE(error.contains(QStringLiteral("folder-test.log"))) << error.toStdString();
            EXPECT_TRUE(error.contains(ServiceLog::folder())) << error.toStdString();
            EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
            EXPECT_FALSE(error.contains(QLatin1Char('\n')));
            EXPECT_EQ(log.writeDescriptor(), -1);
        }
    }
}

} // namespace
