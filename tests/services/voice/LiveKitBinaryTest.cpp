// Finding, fetching and installing the SFU server executable, with real
// scripts standing in for the product's fetch script and the package manager.
#include "services/voice/LiveKitBinary.h"

#include "support/ProcessTable.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

void writeFile(const QString &path, const QByteArray &content, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    file.setPermissions(permissions);
}

class LiveKitBinaryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void TearDown() override { EXPECT_TRUE(noChildrenLeft()); }

    QString at(const QString &relative) const { return dir.filePath(relative); }

    // Nothing anywhere: no app folders with the server, no fixed places, an empty search path.
    LiveKitBinaryPlaces places() const
    {
        LiveKitBinaryPlaces p;
        p.resourceFolder = at(QStringLiteral("resources"));
        p.appSupportDir = at(QStringLiteral("support"));
        p.systemPaths = {at(QStringLiteral("opt/livekit-server")), at(QStringLiteral("usr/livekit-server"))};
        p.searchPath = at(QStringLiteral("path1")) + QLatin1Char(':') + at(QStringLiteral("path2"));
        p.brewPaths = {at(QStringLiteral("brew/bin/brew"))};
        p.scriptRoots = {at(QStringLiteral("checkout")), at(QStringLiteral("documents"))};
        return p;
    }

    QByteArray serverScript() const { return "#!/bin/sh\nexit 0\n"; }

    QTemporaryDir dir;
};

TEST_F(LiveKitBinaryTest, SearchOrderAndExecutableTest)
{
    const LiveKitBinaryPlaces p = places();
    EXPECT_EQ(LiveKitBinary::candidates(p),
              (QStringList{at(QStringLiteral("resources/livekit-server")),
                           at(QStringLiteral("resources/velk-gateway/livekit-server")),
                           at(QStringLiteral("support/bin/livekit-server")), at(QStringLiteral("opt/livekit-server")),
                           at(QStringLiteral("usr/livekit-server"))}));
    EXPECT_FALSE(LiveKitBinary::resolve(p));

    // Found on the search path (second folder), appended last.
    writeFile(at(QStringLiteral("path2/livekit-server")), serverScript(), true);
    EXPECT_EQ(LiveKitBinary::resolve(p), at(QStringLiteral("path2/livekit-server")));
    // A fixed install place wins over the search path; a file without execute permission is skipped.
    writeFile(at(QStringLiteral("usr/livekit-server")), serverScript(), true);
    writeFile(at(QStringLiteral("opt/livekit-server")), serverScript(), false);
    EXPECT_EQ(LiveKitBinary::resolve(p), at(QStringLiteral("usr/livekit-server")));
    // The resource folder wins over everything.
    writeFile(at(QStringLiteral("resources/velk-gateway/livekit-server")), serverScript(), true);
    EXPECT_EQ(LiveKitBinary::resolve(p), at(QStringLiteral("resources/velk-gateway/livekit-server")));
    writeFile(at(QStringLiteral("resources/livekit-server")), serverScript(), true);
    EXPECT_EQ(LiveKitBinary::resolve(p), at(QStringLiteral("resources/livekit-server")));
}

TEST_F(LiveKitBinaryTest, FetchScriptLeavesTheServerInTheDownloadFolder)
{
    const LiveKitBinaryPlaces p = places();
    // Not executable itself: run through /bin/bash. It gets the download folder.
    writeFile(at(QStringLiteral("documents/scripts/fetch-livekit-server.sh")),
              "printf '#!/bin/sh\\nexit 0\\n' > \"$1/livekit-server\"\nchmod +x \"$1/livekit-server\"\n", false);
    QStringList progress;
    // Named values: GCC 12 mishandles braced temporaries passed to a coroutine.
    const LiveKitFetchLimits limits;
    const std::function<void(const QString &)> record = [&](const QString &text) { progress << text; };
    const auto found = await(LiveKitBinary::resolveOrFetch(p, limits, CancelToken(), record));
    EXPECT_EQ(found, at(QStringLiteral("support/bin/livekit-server")));
    EXPECT_EQ(progress, QStringList{QStringLiteral("Fetching livekit-server\u2026")});
}

TEST_F(LiveKitBinaryTest, FailedFetchFallsToTheInstallThenSearchesAgain)
{
    const LiveKitBinaryPlaces p = places();
    // The checkout's script wins over the documents one; it leaves a server but fails.
    writeFile(at(QStringLiteral("checkout/scripts/fetch-livekit-server.sh")),
              "printf '#!/bin/sh\\n' > \"$1/livekit-server\"\nchmod +x \"$1/livekit-server\"\nexit 3\n", false);
    writeFile(at(QStringLiteral("documents/scripts/fetch-livekit-server.sh")), "echo wrong > \"$1/wrong\"\n", false);
    writeFile(at(QStringLiteral("brew/bin/brew")),
              QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\nexit 0\n").arg(at(QStringLiteral("brew-args"))).toUtf8(),
              true);
    const LiveKitFetchLimits limits;
    const auto found = await(LiveKitBinary::resolveOrFetch(p, limits, CancelToken(), nullptr));
    // The install ran with its arguments; the final search finds the script's leftover.
    QFile args(at(QStringLiteral("brew-args")));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(args.readAll().trimmed(), QByteArray("install livekit"));
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("support/bin/wrong"))));
    EXPECT_EQ(found, at(QStringLiteral("support/bin/livekit-server")));
}

TEST_F(LiveKitBinaryTest, NothingToRunGivesNothing)
{
    const LiveKitBinaryPlaces p = places();
    const LiveKitFetchLimits limits;
    EXPECT_FALSE(await(LiveKitBinary::resolveOrFetch(p, limits, CancelToken(), nullptr)));
    EXPECT_TRUE(QFileInfo(at(QStringLiteral("support/bin"))).isDir());
}

// A script that hangs (and started a child of its own) is ended with its
// whole process group at its time limit or on cancellation.
TEST_F(LiveKitBinaryTest, HangingFetchEndsAtItsLimitOrOnCancelWithNothingLeft)
{
    const QString pids = at(QStringLiteral("pids"));
    const QString script = at(QStringLiteral("hang.sh"));
    writeFile(script, QStringLiteral("#!/bin/bash\nsleep 300 &\necho $! > '%1'\nwait\n").arg(pids).toUtf8(), true);

    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(await(LiveKitBinary::runFetchScript(script, at(QStringLiteral("dest")), 700ms, CancelToken())));
    EXPECT_GE(timer.elapsed(), 650);
    EXPECT_LT(timer.elapsed(), 5000);
    QFile file(pids);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const qint64 sleeper = file.readAll().trimmed().toLongLong();
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(spinUntil([&] { return !processAlive(sleeper); }, 3s));
    file.close();

    CancelSource cancel;
    QTimer::singleShot(300, [&] { cancel.cancel(); });
    timer.restart();
    const QStringList brewPaths{script};
    EXPECT_FALSE(await(LiveKitBinary::brewInstall(brewPaths, std::chrono::minutes(5), cancel.token())));
    EXPECT_LT(timer.elapsed(), 5000);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const qint64 second = file.readAll().trimmed().toLongLong();
    EXPECT_TRUE(spinUntil([&] { return !processAlive(second); }, 3s));
}

} // namespace
