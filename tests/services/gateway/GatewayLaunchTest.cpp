// Which gateway program is launched, with what arguments and environment.
#include "services/gateway/GatewayLaunch.h"

#include "support/EventLoopChecker.h"
#include "support/SecretsTestSupport.h"

#include "fixtures/GatewayInstall.h"
#include "fixtures/SecretsLockHolder.h"
#include "services/secrets/KeySource.h"
#include "services/secrets/KeyStores.h"

#include "common/Async.h"

#include <velk/BuildInfo.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace velk;
using namespace velk::test;
using namespace velk::GatewayLaunching;

namespace {

class GatewayLaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetSecretsAndSettings();
        ASSERT_TRUE(install.isValid());
    }
    void TearDown() override { resetSecretsAndSettings(); }

    void writeFile(const QString &path, const QByteArray &data, bool executable)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
        file.close();
        file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                       : QFile::ReadOwner | QFile::WriteOwner);
    }

    std::map<QString, QString> env(int port = 5555, const QString &build = {})
    {
        SecretsFileKeys keys; // a store of its own: the file as it is now
        return envWith(keys, port, build);
    }

    static std::map<QString, QString> envWith(KeySource &keys, int port = 5555, const QString &build = {})
    {
        std::map<QString, QString> map;
        for (const auto &[key, value] : gatewayEnvironment(port, VELKAppSupport::directory(), build, keys))
            map[key] = value;
        return map;
    }

    GatewayInstall install;
};

TEST_F(GatewayLaunchTest, ResolvesTheSettingThenTheBundledExecutableThenTheCheckout)
{
    install.installBundled(install.plan(QStringLiteral("healthy")));
    install.installSource(install.plan(QStringLiteral("healthy")));
    const GatewayLaunch bundled{QDir(install.bundledFolder()).filePath(QStringLiteral("velk-gateway")),
                                {},
                                install.bundledFolder(),
                                true};
    const GatewayLaunch checkout = pythonLaunch(install.apiRoot(), 5555, false);

    // The setting wins when its path exists, even over the bundled executable.
    QTemporaryDir other;
    appSettings().setValue(QLatin1StringView(kAPIRootSetting), other.path());
    auto launch = resolveLaunch(install.locations(), 5555);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->executable, QStringLiteral("/usr/bin/python3"));
    EXPECT_EQ(launch->workingDirectory, other.path());
    EXPECT_FALSE(launch->isBundled);

    // A setting naming nothing is ignored.
    appSettings().setValue(QLatin1StringView(kAPIRootSetting), other.path() + QStringLiteral("/missing"));
    EXPECT_EQ(resolveLaunch(install.locations(), 5555), bundled);

    GatewayLocations noResources = install.locations();
    noResources.resourceFolder = install.path() + QStringLiteral("/no-resources");
    EXPECT_EQ(resolveLaunch(noResources, 5555), checkout);

    GatewayLocations nothing;
    EXPECT_FALSE(resolveLaunch(nothing, 5555));
}

TEST_F(GatewayLaunchTest, TheBundledExecutableMayLieDirectlyInTheResourceFolderAndMustBeExecutable)
{
    const QString folder = install.path() + QStringLiteral("/res");
    writeFile(folder + QStringLiteral("/velk-gateway"), "#!/bin/sh\n", false);
    EXPECT_FALSE(bundledGatewayExecutable(folder)) << "a file that is not executable is no gateway";
    writeFile(folder + QStringLiteral("/velk-gateway"), "#!/bin/sh\n", true);
    EXPECT_EQ(bundledGatewayExecutable(folder), folder + QStringLiteral("/velk-gateway"));
    EXPECT_FALSE(bundledGatewayExecutable(QString()));
}

TEST_F(GatewayLaunchTest, PythonLaunchUsesTheVenvInterpreterOnlyWhenExecutable)
{
    const QString root = install.path() + QStringLiteral("/api");
    writeFile(root + QStringLiteral("/.venv/bin/python"), "#!/bin/sh\n", false);
    GatewayLaunch launch = pythonLaunch(root, 8741, false);
    EXPECT_EQ(launch.executable, QStringLiteral("/usr/bin/python3"));
    EXPECT_EQ(launch.arguments,
              (QStringList{QStringLiteral("-m"), QStringLiteral("uvicorn"), QStringLiteral("app.main:app"),
                           QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                           QStringLiteral("8741")}));
    EXPECT_EQ(launch.workingDirectory, root);
    writeFile(root + QStringLiteral("/.venv/bin/python"), "#!/bin/sh\n", true);
    EXPECT_EQ(pythonLaunch(root, 8741, false).executable, root + QStringLiteral("/.venv/bin/python"));
}

TEST_F(GatewayLaunchTest, TheEnvironmentCarriesTheFixedVariablesAndKeysOnlyWhenPresent)
{
    qunsetenv("OPENROUTER_API_KEY");
    qunsetenv("OPENAI_API_KEY");
    auto vars = env(5555, QStringLiteral("1.2.3"));
    EXPECT_EQ(vars[QStringLiteral("PYTHONUNBUFFERED")], QStringLiteral("1"));
    EXPECT_EQ(vars[QStringLiteral("VELK_ENV")], QStringLiteral("production"));
    EXPECT_EQ(vars[QStringLiteral("VELK_HOST")], QStringLiteral("127.0.0.1"));
    EXPECT_EQ(vars[QStringLiteral("VELK_PORT")], QStringLiteral("5555"));
    EXPECT_EQ(vars[QStringLiteral("VELK_GATEWAY_URL")], QStringLiteral("http://127.0.0.1:5555"));
    EXPECT_EQ(vars[QStringLiteral("VELK_DATA_DIR")], VELKAppSupport::directory());
    EXPECT_EQ(vars[QStringLiteral("VELK_GATEWAY_BUILD")], QStringLiteral("1.2.3"));
    EXPECT_EQ(vars[QStringLiteral("LIVEKIT_URL")], QStringLiteral("ws://127.0.0.1:7880"));
    EXPECT_EQ(vars[QStringLiteral("LIVEKIT_API_KEY")], QStringLiteral("devkey"));
    EXPECT_EQ(vars[QStringLiteral("LIVEKIT_API_SECRET")], QStringLiteral("secret"));
    EXPECT_EQ(vars.count(QStringLiteral("OPENROUTER_API_KEY")), 0u);
    EXPECT_EQ(vars.count(QStringLiteral("OPENAI_API_KEY")), 0u);
    EXPECT_EQ(env(5555, QString()).count(QStringLiteral("VELK_GATEWAY_BUILD")), 0u);

    ASSERT_TRUE(saveToSecretsFile(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("  sk-openai  ")));
    ASSERT_TRUE(saveToSecretsFile(QStringLiteral("OPENROUTER_API_KEY"), QStringLiteral("sk-or-1")));
    vars = env();
    EXPECT_EQ(vars[QStringLiteral("OPENAI_API_KEY")], QStringLiteral("sk-openai"));
    EXPECT_EQ(vars[QStringLiteral("OPENROUTER_API_KEY")], QStringLiteral("sk-or-1"));
}

TEST_F(GatewayLaunchTest, ReadsTheFirstOpenRouterLineOfTheEnvFileStrictly)
{
    struct Case {
        const char *name;
        QByteArray content;
        std::optional<QString> key;
    };
    const Case cases[] = {
        {"plain", "# VELK\nOPENROUTER_API_KEY=sk-or-plain\n", QStringLiteral("sk-or-plain")},
        {"double quoted", "  OPENROUTER_API_KEY=\"sk-or-quoted\"  \r\n", QStringLiteral("sk-or-quoted")},
        {"single quoted", "OPENROUTER_API_KEY='sk-or-single'", QStringLiteral("sk-or-single")},
        {"first line empty", "OPENROUTER_API_KEY=\nOPENROUTER_API_KEY=sk-or-later\n", std::nullopt},
        {"commented", "#OPENROUTER_API_KEY=sk-or-no\n", std::nullopt},
        {"space before equals", "OPENROUTER_API_KEY =sk-or-no\n", std::nullopt},
        {"not UTF-8", "OPENROUTER_API_KEY=\xff\xfe\n", std::nullopt},
    };
    const QString path = install.path() + QStringLiteral("/env-file");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.content, false);
        EXPECT_EQ(readOpenRouterKey(path), c.key);
    }
    EXPECT_FALSE(readOpenRouterKey(install.path() + QStringLiteral("/missing")));
}

TEST_F(GatewayLaunchTest, AKeyFoundOnlyInTheDataFolderFileIsSavedThroughTheStore)
{
    const QString dataDir = install.path() + QStringLiteral("/data");
    writeFile(dataDir + QStringLiteral("/.env"), "OPENROUTER_API_KEY=\"sk-or-from-file\"\n", false);
    writeBytes(secretsPath(), "ZED=1\n  # c\r\nOPENAI_API_KEY='sk-o'\n\n");
    SecretsFileKeys keys;
    EXPECT_FALSE(keys.openRouter());
    EXPECT_EQ(resolvedOpenRouterAPIKey(dataDir, keys), QStringLiteral("sk-or-from-file"));
    EXPECT_EQ(keys.openRouter(), QStringLiteral("sk-or-from-file"));
    // In the store's layout, like every save.
    EXPECT_EQ(readBytes(secretsPath()).toStdString(),
              (kHeader + "OPENROUTER_API_KEY=sk-or-from-file\nOPENAI_API_KEY=sk-o\nZED=1\n").toStdString());
    EXPECT_EQ(fileMode(secretsPath()), 0600);
    // Saved in the file, not only in the store's cache.
    EXPECT_EQ(SecretsFileKeys().openRouter(), QStringLiteral("sk-or-from-file"));
}

// The launch runs on the window's thread: when another program holds the
// secrets file's lock, the key still reaches the gateway at once, and the
// save waits for the lock without stalling the loop.
TEST_F(GatewayLaunchTest, SavingTheKeyWhileAnotherWriterHoldsTheLockNeverStallsTheLaunch)
{
    const QString dataDir = install.path() + QStringLiteral("/data");
    writeFile(dataDir + QStringLiteral("/.env"), "OPENROUTER_API_KEY=\"sk-or-from-file\"\n", false);
    SecretsFileKeys keys;
    int other = ::open(QFile::encodeName(keys.store().lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    QTimer::singleShot(300, [&other] {
        ::close(other);
        other = -1;
    });

    {
        EventLoopChecker loop;
        EXPECT_EQ(resolvedOpenRouterAPIKey(dataDir, keys), QStringLiteral("sk-or-from-file"));
        spinFor(std::chrono::milliseconds(200));
        EXPECT_TRUE(loop.keptTurning());
    }
    EXPECT_TRUE(spinUntil([] { return readBytes(secretsPath()).contains("OPENROUTER_API_KEY=sk-or-from-file\n"); }));
    EXPECT_EQ(other, -1);
    EXPECT_EQ(keys.openRouter(), QStringLiteral("sk-or-from-file"));
}

// The app read the secrets file at its start; later another program rotated
// the OpenAI key, deleted the HeyGen key and put the OpenRouter key in. The
// launch finds that key in the file and saves it: the file keeps the other
// program's entries (the rotated key, no HeyGen key), now in the store's
// layout, and the gateway gets the rotated OpenAI key.
TEST_F(GatewayLaunchTest, SavingTheKeyItFoundKeepsAnotherWritersNewerFile)
{
    writeBytes(secretsPath(), "OPENAI_API_KEY=sk-OLD-at-launch\nHEYGEN_API_KEY=hg-deleted-later\n");
    SecretsFileKeys keys;
    ASSERT_EQ(keys.openAI(), QStringLiteral("sk-OLD-at-launch"));
    ASSERT_EQ(keys.heyGen(), QStringLiteral("hg-deleted-later"));
    ASSERT_FALSE(keys.openRouter());

    const QByteArray theirs = "OPENAI_API_KEY=sk-NEW-rotated\nOPENROUTER_API_KEY=sk-or-theirs\nOTHER_SETTING=1\n";
    writeBytes(secretsPath(), theirs);

    std::map<QString, QString> map;
    for (const auto &[key, value] : gatewayEnvironment(5555, VELKAppSupport::directory(), QString(), keys))
        map[key] = value;
    await(keys.backgroundWork().drained());

    EXPECT_EQ(readBytes(secretsPath()).toStdString(),
              (kHeader + "OPENROUTER_API_KEY=sk-or-theirs\nOPENAI_API_KEY=sk-NEW-rotated\nOTHER_SETTING=1\n")
                  .toStdString());
    EXPECT_EQ(map[QStringLiteral("OPENROUTER_API_KEY")], QStringLiteral("sk-or-theirs"));
    EXPECT_EQ(map[QStringLiteral("OPENAI_API_KEY")], QStringLiteral("sk-NEW-rotated"));
    EXPECT_EQ(keys.heyGen(), std::nullopt);
}

// The app's own keys, with another program's rotation of the OpenRouter key
// coming just after the launch found the older key on disk, before the launch
// keeps the key it found.
class RotatedAfterTheRead final : public KeySource {
public:
    RotatedAfterTheRead(SecretsFileKeys &keys, std::function<void()> rotate) : m_keys(keys), m_rotate(std::move(rotate))
    {
    }
    std::optional<QString> openAI() override { return m_keys.openAI(); }
    std::optional<QString> openRouter() override { return m_keys.openRouter(); }
    std::optional<QString> heyGen() override { return m_keys.heyGen(); }
    QString secretsFilePath() override { return m_keys.secretsFilePath(); }
    std::optional<QString> keepFoundOpenRouter(const QString &found) override
    {
        m_rotate();
        return m_keys.keepFoundOpenRouter(found);
    }

private:
    SecretsFileKeys &m_keys;
    std::function<void()> m_rotate;
};

// After the app's start another program adds the OpenRouter key to the
// secrets file; then, holding the file's lock as the app does, it rotates the
// key while the gateway starts, and the launch finds the older key on disk.
// Keeping the key it found never writes over the newer one; the app serves
// the newer key from then on, and gives it to the gateway whenever the launch
// could look at the file under the lock.
TEST_F(GatewayLaunchTest, AKeyRotatedWhileTheGatewayStartsIsNeverWrittenOver)
{
    const std::string newer = "sk-or-NEW";
    const QByteArray atStart = "OPENAI_API_KEY=sk-openai\n";
    const QByteArray added = atStart + "OPENROUTER_API_KEY=sk-or-OLD\n";
    const QByteArray rotated = atStart + "OPENROUTER_API_KEY=" + QByteArray::fromStdString(newer) + "\n";
    for (const bool beforeTheSave : {true, false}) {
        SCOPED_TRACE(beforeTheSave ? "rotated before the launch's save took the lock"
                                   : "rotated while the launch's save waited for the lock");
        resetSecretsAndSettings();
        writeBytes(secretsPath(), atStart);
        SecretsFileKeys keys;
        ASSERT_FALSE(keys.openRouter());
        // Long enough for any machine: what is tested is who wins, not the wait.
        keys.store().lockWaitMs = 20000;

        SecretsLockHolder other(secretsPath(), std::chrono::seconds(30));
        ASSERT_TRUE(other.holds()) << other.failure().toStdString();
        ASSERT_TRUE(other.write(added)) << other.failure().toStdString();
        auto rotate = [&other, &rotated] {
            EXPECT_TRUE(other.write(rotated)) << other.failure().toStdString();
            other.release();
        };

        if (beforeTheSave) {
            RotatedAfterTheRead launchKeys(keys, rotate);
            EXPECT_EQ(envWith(launchKeys)[QStringLiteral("OPENROUTER_API_KEY")].toStdString(), newer);
        } else {
            envWith(keys);
            ASSERT_TRUE(other.holds());
            rotate();
        }
        await(keys.backgroundWork().drained());

        EXPECT_EQ(readBytes(secretsPath()).toStdString(), rotated.toStdString());
        EXPECT_EQ(keys.openRouter().value_or(QString()).toStdString(), newer);
        EXPECT_EQ(envWith(keys)[QStringLiteral("OPENROUTER_API_KEY")].toStdString(), newer);
    }
}

TEST_F(GatewayLaunchTest, TheExpectedBuildNeedsBothParts)
{
    EXPECT_EQ(expectedGatewayBuild(QStringLiteral("1.4.0"), QStringLiteral("77")), QStringLiteral("1.4.0.77"));
    EXPECT_EQ(expectedGatewayBuild(QStringLiteral("1.4.0"), QString()), QString());
    EXPECT_EQ(expectedGatewayBuild(QString(), QStringLiteral("77")), QString());
}

// Every build carries a number (the commit count, or a release's own), so
// the app hands its gateway a build to report and checks it.
TEST_F(GatewayLaunchTest, TheAppsOwnBuildIsKnownAndHandedToTheGateway)
{
    const QString number = QString::fromUtf8(buildinfo::build);
    EXPECT_FALSE(number.isEmpty());
    const QString expected = QString::fromUtf8(buildinfo::version) + QLatin1Char('.') + number;
    EXPECT_EQ(expectedGatewayBuild(), expected);
    EXPECT_EQ(env(5555, expectedGatewayBuild())[QStringLiteral("VELK_GATEWAY_BUILD")], expected);
}

} // namespace
