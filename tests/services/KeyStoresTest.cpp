#include "support/SecretsTestSupport.h"

#include "services/secrets/KeyStores.h"

#include "fixtures/SettingsLockHolder.h"

#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace velk;
using namespace velk::test;

namespace {

class KeyStoresTest : public ::testing::Test {
protected:
    void SetUp() override { resetSecretsAndSettings(); }
    void TearDown() override { resetSecretsAndSettings(); }

    static void setLegacy(const char *name, const QString &value)
    {
        QSettings settings = appSettings();
        settings.setValue(QString::fromLatin1(name), value);
        settings.sync();
    }
    static bool hasLegacy(const char *name) { return appSettings().contains(QString::fromLatin1(name)); }

    void reopen() { store = std::make_shared<MCPEnvStore>(); }

    std::shared_ptr<MCPEnvStore> store = std::make_shared<MCPEnvStore>();
};

TEST_F(KeyStoresTest, MigratesALegacyKeyIntoTheSecretsFile)
{
    setLegacy("velk.openAIAPIKey", QStringLiteral("  sk-legacy-123\n"));

    EXPECT_EQ(OpenAIKeyStore::read(*store), QStringLiteral("sk-legacy-123"));
    EXPECT_EQ(readBytes(secretsPath()), kHeader + "OPENAI_API_KEY=sk-legacy-123\n");
    EXPECT_EQ(fileMode(secretsPath()), 0600);
    EXPECT_FALSE(hasLegacy("velk.openAIAPIKey"));

    // Later reads come from the file, also in a fresh process.
    reopen();
    EXPECT_EQ(OpenAIKeyStore::read(*store), QStringLiteral("sk-legacy-123"));
}

TEST_F(KeyStoresTest, EachStoreUsesItsOwnEntryAndSetting)
{
    setLegacy("velk.openAIAPIKey", QStringLiteral("sk-a"));
    setLegacy("velk.openRouterAPIKey", QStringLiteral("sk-or"));
    setLegacy("velk.heyGenAPIKey", QStringLiteral("hg-1"));
    EXPECT_EQ(OpenAIKeyStore::read(*store), QStringLiteral("sk-a"));
    EXPECT_EQ(OpenRouterKeyStore::read(*store), QStringLiteral("sk-or"));
    EXPECT_EQ(HeyGenKeyStore::read(*store), QStringLiteral("hg-1"));
    EXPECT_EQ(readBytes(secretsPath()),
              kHeader + "OPENROUTER_API_KEY=sk-or\nOPENAI_API_KEY=sk-a\nHEYGEN_API_KEY=hg-1\n");
    EXPECT_TRUE(appSettings().allKeys().isEmpty());
}

TEST_F(KeyStoresTest, TheFileWinsAndIsNotRewritten)
{
    writeBytes(secretsPath(), "OPENROUTER_API_KEY=  \"  sk-or-file  \"  \n");
    const QDateTime written = QFileInfo(secretsPath()).lastModified();
    setLegacy("velk.openRouterAPIKey", QStringLiteral("sk-or-legacy"));

    EXPECT_EQ(OpenRouterKeyStore::read(*store), QStringLiteral("sk-or-file"));
    EXPECT_EQ(readBytes(secretsPath()), QByteArray("OPENROUTER_API_KEY=  \"  sk-or-file  \"  \n"));
    EXPECT_EQ(QFileInfo(secretsPath()).lastModified(), written);
    EXPECT_TRUE(hasLegacy("velk.openRouterAPIKey"));
}

TEST_F(KeyStoresTest, NothingToReadGivesNothingAndWritesNothing)
{
    EXPECT_EQ(HeyGenKeyStore::read(*store), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(secretsPath()));

    setLegacy("velk.heyGenAPIKey", QStringLiteral("  \n "));
    EXPECT_EQ(HeyGenKeyStore::read(*store), std::nullopt);
    EXPECT_TRUE(hasLegacy("velk.heyGenAPIKey"));
    EXPECT_FALSE(QFileInfo::exists(secretsPath()));
}

TEST_F(KeyStoresTest, TheLegacySettingStaysUntilTheFileHoldsTheKey)
{
    // The file exists but is not UTF-8: no save, so the setting must stay.
    const QByteArray damaged = "OTHER=caf\xE9\n";
    writeBytes(secretsPath(), damaged);
    setLegacy("velk.openAIAPIKey", QStringLiteral("sk-legacy"));

    EXPECT_EQ(OpenAIKeyStore::read(*store), QStringLiteral("sk-legacy"));
    EXPECT_TRUE(hasLegacy("velk.openAIAPIKey"));
    EXPECT_EQ(readBytes(secretsPath()), damaged);
    EXPECT_FALSE(store->lastError().isEmpty());

    // A legacy key that could inject a line is never moved either.
    QFile::remove(secretsPath());
    reopen();
    setLegacy("velk.openAIAPIKey", QStringLiteral("sk-1\nOPENROUTER_API_KEY=evil"));
    EXPECT_EQ(OpenAIKeyStore::read(*store), QStringLiteral("sk-1\nOPENROUTER_API_KEY=evil"));
    EXPECT_TRUE(hasLegacy("velk.openAIAPIKey"));
    EXPECT_FALSE(QFileInfo::exists(secretsPath()));
}

// Another program holds the secrets file's lock while a legacy key waits to
// be moved: the read gives the key at once, this launch does not try the
// move again, and the setting stays until the file really holds the key.
TEST_F(KeyStoresTest, AMoveThatFindsTheLockHeldWaitsForTheNextLaunch)
{
    setLegacy("velk.openAIAPIKey", QStringLiteral("sk-legacy-123"));
    const int other = ::open(QFile::encodeName(store->lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    EXPECT_EQ(OpenAIKeyStore::read(*store), QStringLiteral("sk-legacy-123"));
    EXPECT_FALSE(QFileInfo::exists(secretsPath()));
    EXPECT_TRUE(hasLegacy("velk.openAIAPIKey"));
    ::close(other);

    // The lock is free now; reads in this launch are served without trying
    // again, and a save of another key does not carry the waiting one along.
    EXPECT_EQ(OpenAIKeyStore::read(*store), QStringLiteral("sk-legacy-123"));
    ASSERT_TRUE(store->saveValue(QStringLiteral("OTHER"), QStringLiteral("1")));
    EXPECT_EQ(OpenAIKeyStore::read(*store), QStringLiteral("sk-legacy-123"));
    EXPECT_EQ(readBytes(secretsPath()), kHeader + "OTHER=1\n");
    EXPECT_TRUE(hasLegacy("velk.openAIAPIKey"));

    // The next launch moves it, and only then is the setting dropped.
    reopen();
    EXPECT_EQ(OpenAIKeyStore::read(*store), QStringLiteral("sk-legacy-123"));
    EXPECT_EQ(readBytes(secretsPath()), kHeader + "OPENAI_API_KEY=sk-legacy-123\nOTHER=1\n");
    EXPECT_FALSE(hasLegacy("velk.openAIAPIKey"));
}

// A legacy key moved in after another program changed the file since the
// launch read it: every key keeps the value that program left (the file is
// written in the store's layout), and a key that program put in meanwhile is
// never written over.
TEST_F(KeyStoresTest, AMoveKeepsAnotherWritersNewerFile)
{
    const QByteArray theirs = "# edited by hand\nOPENAI_API_KEY=sk-NEW-rotated\nOTHER_SETTING=1\n";
    struct Case {
        const char *name;
        QByteArray theirs;
        QByteArray expected;
        const char *read;
        bool legacyStays;
    };
    const std::vector<Case> cases{
        {"moved in", theirs,
         kHeader + "OPENROUTER_API_KEY=sk-or-legacy\nOPENAI_API_KEY=sk-NEW-rotated\nOTHER_SETTING=1\n", "sk-or-legacy",
         false},
        {"theirs wins", theirs + "OPENROUTER_API_KEY=sk-or-theirs\n", theirs + "OPENROUTER_API_KEY=sk-or-theirs\n",
         "sk-or-theirs", true},
        {"same key", theirs + "OPENROUTER_API_KEY=sk-or-legacy\n", theirs + "OPENROUTER_API_KEY=sk-or-legacy\n",
         "sk-or-legacy", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetSecretsAndSettings();
        writeBytes(secretsPath(), "OPENAI_API_KEY=sk-OLD-at-launch\nHEYGEN_API_KEY=hg-deleted-later\n");
        reopen();
        ASSERT_EQ(OpenAIKeyStore::read(*store), QStringLiteral("sk-OLD-at-launch"));

        setLegacy("velk.openRouterAPIKey", QStringLiteral("sk-or-legacy"));
        writeBytes(secretsPath(), c.theirs);
        EXPECT_EQ(OpenRouterKeyStore::read(*store), QString::fromLatin1(c.read));
        EXPECT_EQ(readBytes(secretsPath()).toStdString(), c.expected.toStdString());
        EXPECT_EQ(hasLegacy("velk.openRouterAPIKey"), c.legacyStays);
        EXPECT_EQ(OpenAIKeyStore::read(*store), QStringLiteral("sk-NEW-rotated"));
        EXPECT_EQ(HeyGenKeyStore::read(*store), std::nullopt);
    }
}

// Another program holds the settings file's lock, as QSettings in another
// copy of the app does while it writes that file. The legacy keys still reach
// the secrets file at once, and nothing waits for that lock: the settings
// keep them until a later launch finds the lock free.
TEST_F(KeyStoresTest, AHeldSettingsLockNeverStallsAMoveAndTheSettingGoesLater)
{
    setLegacy("velk.openAIAPIKey", QStringLiteral("sk-legacy-openai"));
    setLegacy("velk.openRouterAPIKey", QStringLiteral("sk-or-legacy"));
    setLegacy("velk.heyGenAPIKey", QStringLiteral("hg-legacy"));
    const QByteArray moved = kHeader
        + "OPENROUTER_API_KEY=sk-or-legacy\nOPENAI_API_KEY=sk-legacy-openai\n"
          "HEYGEN_API_KEY=hg-legacy\n";
    {
        // Lets go by itself after 10 s, so code that waits for it ends too.
        SettingsLockHolder other(std::chrono::seconds(10));
        ASSERT_TRUE(other.holds()) << other.failure().toStdString();

        EXPECT_EQ(OpenAIKeyStore::read(*store), QStringLiteral("sk-legacy-openai"));
        EXPECT_EQ(OpenRouterKeyStore::read(*store), QStringLiteral("sk-or-legacy"));
        EXPECT_EQ(HeyGenKeyStore::read(*store), QStringLiteral("hg-legacy"));
        EXPECT_TRUE(await(OpenRouterKeyStore::write(store, QStringLiteral("sk-or-legacy"))));
        // Nothing waited for the lock: the other program holds it still.
        EXPECT_TRUE(other.holds());

        EXPECT_EQ(readBytes(secretsPath()).toStdString(), moved.toStdString());
        for (const char *name : {"velk.openAIAPIKey", "velk.openRouterAPIKey", "velk.heyGenAPIKey"})
            EXPECT_TRUE(hasLegacy(name)) << name;
    }

    // The next launch finds the keys in the file and the lock free.
    reopen();
    EXPECT_EQ(OpenAIKeyStore::read(*store), QStringLiteral("sk-legacy-openai"));
    EXPECT_EQ(OpenRouterKeyStore::read(*store), QStringLiteral("sk-or-legacy"));
    EXPECT_EQ(HeyGenKeyStore::read(*store), QStringLiteral("hg-legacy"));
    EXPECT_EQ(readBytes(secretsPath()).toStdString(), moved.toStdString());
    EXPECT_TRUE(appSettings().allKeys().isEmpty()) << appSettings().allKeys().join(QLatin1Char(' ')).toStdString();
}

TEST_F(KeyStoresTest, MaskCountsUserPerceivedCharacters)
{
    const QString bullets = QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022");
    const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA"); // one character, four code units
    const QString eAcute = QStringLiteral("e\u0301");            // one character, two code units
    const std::vector<std::pair<QString, QString>> cases{
        {QString(), QString()},
        {QStringLiteral("a"), bullets},
        {QStringLiteral("0123456789"), bullets},
        {QStringLiteral("sk-abcdefgh"), QStringLiteral("sk-abcd\u2026efgh")},
        {QStringLiteral("sk-or-v1-0123456789abcdef"), QStringLiteral("sk-or-v\u2026cdef")},
        {flag.repeated(10), bullets},
        {flag.repeated(11), flag.repeated(7) + QChar(0x2026) + flag.repeated(4)},
        {eAcute.repeated(10), bullets},
        {QStringLiteral("abcdefg") + eAcute + QStringLiteral("xyz"),
         QStringLiteral("abcdefg\u2026") + eAcute + QStringLiteral("xyz")},
    };
    for (const auto &[key, masked] : cases)
        EXPECT_EQ(OpenRouterKeyStore::mask(key), masked) << key.toStdString();
}

TEST_F(KeyStoresTest, WriteSavesOrRemovesAndDropsTheLegacySetting)
{
    setLegacy("velk.openRouterAPIKey", QStringLiteral("sk-old"));
    EXPECT_TRUE(await(OpenRouterKeyStore::write(store, QStringLiteral("  sk-new \n"))));
    EXPECT_EQ(readBytes(secretsPath()), kHeader + "OPENROUTER_API_KEY=sk-new\n");
    EXPECT_FALSE(hasLegacy("velk.openRouterAPIKey"));

    setLegacy("velk.openRouterAPIKey", QStringLiteral("sk-old"));
    EXPECT_TRUE(await(OpenRouterKeyStore::write(store, QStringLiteral("   "))));
    EXPECT_EQ(readBytes(secretsPath()), kHeader);
    EXPECT_FALSE(hasLegacy("velk.openRouterAPIKey"));
    EXPECT_EQ(OpenRouterKeyStore::read(*store), std::nullopt);
}

TEST_F(KeyStoresTest, WriteRefusesControlCharactersAndChangesNothing)
{
    ASSERT_TRUE(await(OpenRouterKeyStore::write(store, QStringLiteral("sk-good"))));
    setLegacy("velk.openRouterAPIKey", QStringLiteral("sk-old"));
    const QByteArray before = readBytes(secretsPath());
    for (const QString &bad : {QStringLiteral("sk-1\nX=2"), QStringLiteral("sk\t1"),
                               QStringLiteral("sk\x01"
                                              "1"),
                               QStringLiteral("sk\u00851"),
                               QStringLiteral("sk\x7f"
                                              "1")}) {
        EXPECT_FALSE(await(OpenRouterKeyStore::write(store, bad))) << bad.toStdString();
        EXPECT_TRUE(containsControlCharacter(bad));
    }
    EXPECT_EQ(readBytes(secretsPath()), before);
    EXPECT_TRUE(hasLegacy("velk.openRouterAPIKey"));
    EXPECT_FALSE(containsControlCharacter(QStringLiteral("sk-or-v1-\u00e9\u2028")));
}

} // namespace
