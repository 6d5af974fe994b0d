/*
 * Tests the store that keeps KEY=value secrets in one .env file, against real files, locks,
 * threads and processes. A test usually writes the file as another program would, opens a fresh
 * store, loads or saves through it, then compares the file's exact bytes. The behaviour pinned
 * down is that loads are served from a cache filled on the first read, while a save takes the
 * lock, reads the file again, changes one key and replaces the file in a fixed layout. A save that
 * cannot do this reports an error and leaves the file as it was. The fixture owns the current
 * store, and replacing it stands for a new launch of the app.
 */
#include "support/EventLoopChecker.h"
#include "support/SecretsTestSupport.h"

#include <QDirIterator>

#include <QFileInfo>
#include <functional>
#include <optional>

#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>

using namespace velk;
using namespace velk::test;

namespace {

class MCPEnvStoreTest : public ::testing::Test {
protected:
    // Settings and secrets are cleared on both sides of a test, so neither a leftover from an
    // earlier test nor one from this test can decide a later result.
    void SetUp() override { resetSecretsAndSettings(); }
    void TearDown() override { resetSecretsAndSettings(); }

    // Writes the file as another program would, and makes the store read it afresh.
    void givenFile(const QByteArray &bytes)
    {
        writeBytes(secretsPath(), bytes);
        reopen();
    }

    // A new store: the app started again.
    void reopen() { store = std::make_unique<MCPEnvStore>(); }

    // Built before SetUp() runs, which is fine because a store reads the file on its first load or
    // save, not in its constructor. Tests that create the file and use this store directly depend
    // on that.
    std::unique_ptr<MCPEnvStore> store = std::make_unique<MCPEnvStore>();

    // The folder's entries but the lock file, which stays beside the file.
    static QStringList folderEntries()
    {
        // Hidden is needed because .env starts with a dot, and System because Qt otherwise leaves
        // out FIFOs, devices and broken links. With both, a forgotten temporary file of whatever
        // kind shows up.
        QStringList entries = QDir(VELKAppSupport::directory())
                                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
        entries.removeAll(QStringLiteral(".env.lock"));
        return entries;
    }
};

TEST_F(MCPEnvStoreTest, ReadsEveryLineForm)
{
    // The line is split at its first equals sign and both sides are trimmed, so KEY6=a=b=c gives
    // "a=b=c". Lines without a key or without an equals sign are skipped and do not make the file
    // an error.
    givenFile(QByteArray("  KEY1 =  value1  \n"
                         "\t# an indented comment\n"
                         "# KEY0=commented out\n"
                         "no equals sign here\n"
                         "=value without a key\n"
                         "   = also without a key\n"
                         "KEY2=\"quoted \\\"inner\\\" value\"\n"
                         "KEY3='single \\\"kept\\\"'\n"
                         "KEY4=\"\n"
                         "KEY5=\"\"\n"
                         "KEY6=a=b=c\n"
                         "KEY7=value # not a comment\n"
                         "KEY8=\"back\\\\slash\"\n"
                         "DUP=first\n"
                         "DUP=second\n"
                         "CRLF=yes\r\n"
                         "AFTER_CRLF=fine\r\n"
                         "EMPTY=\n"
                         "LAST=no final line feed"));
    // Double quotes are removed and their escapes undone, while single quotes are removed and the
    // backslashes inside stay. KEY4 holds one lone quote, which is no pair and so remains the
    // value. A key that is absent, such as KEY0, reads the same as one with an empty value.
    const std::vector<std::pair<const char *, const char *>> expected{
        {"KEY1", "value1"},
        {"KEY2", "quoted \"inner\" value"},
        {"KEY3", "single \\\"kept\\\""},
        {"KEY4", "\""},
        {"KEY5", ""},
        {"KEY6", "a=b=c"},
        {"KEY7", "value # not a comment"},
        {"KEY8", "back\\slash"},
        {"DUP", "second"},
        {"CRLF", "yes"},
        {"AFTER_CRLF", "fine"},
        {"EMPTY", ""},
        {"LAST", "no final line feed"},
        {"KEY0", ""},
        {"no equals sign here", ""},
        {"  KEY1 ", "value1"}, // the key is looked up trimmed
    };
    for (const auto &[key, value] : expected)
        EXPECT_EQ(store->loadValue(QString::fromUtf8(key)), QString::fromUtf8(value)) << key;
    EXPECT_EQ(store->loadValue(QStringLiteral("   ")), QString());
    EXPECT_EQ(store->lastError(), QString());
}

// Every save writes the header, the OpenRouter key, the OpenAI key, the
// managed keys and then the rest (each group in code-point order), quoted
// where a value needs it.
TEST_F(MCPEnvStoreTest, WritesTheHeaderThenTheKeysInTheirOrderQuotedWhereNeeded)
{
    // The saves come in an order unlike the one in the file, so the layout below can only come
    // from the store's own sorting.
    const std::vector<std::pair<const char *, const char *>> saves{
        {"ZED", "plain"},
        {"OPENAI_API_KEY", "sk-openai"},
        {"VELK_MCP_B", "2"},
        {"A_SPACE", "has space"},
        {"B_HASH", "a#b"},
        {"C_DQUOTE", "say \"hi\""},
        {"D_SQUOTE", "it's"},
        {"E_EQUALS", "a=b"},
        {"F_BACKSLASH", "C:\\path\\x"},
        {"G_BOTH", "a\\\"b"},
        {"H_TAB", "a\tb"},
        {"I_NBSP",
         "a\xC2\xA0"
         "b"},
        {"KEY_", "underscore"},
        {"KEYA", "letter"},
        {"KEY1", "digit"},
        {"lower", "after upper case"},
        {"VELK_MCP_A", "1"},
        {"OPENROUTER_API_KEY", "sk-or"},
        {"J_UNICODE", "caf\xC3\xA9"},
        // U+FF21 before U+1F600 by code point, though not by UTF-16 unit.
        {"K_\xF0\x9F\x98\x80", "emoji"},
        {"K_\xEF\xBC\xA1", "fullwidth"},
    };
    for (const auto &[key, value] : saves)
        ASSERT_TRUE(store->saveValue(QString::fromUtf8(key), QString::fromUtf8(value))) << key;

    // Sorting is by code point: in KEY1, KEYA, KEY_ the last characters are 0x31, 0x41 and 0x5F,
    // and "lower" follows ZED because small letters come after capitals. By UTF-16 unit the emoji
    // would start with 0xD83D and wrongly precede 0xFF21. A backslash alone needs no quotes, so
    // F_BACKSLASH stays raw, but inside quotes it is doubled: a\"b becomes "a\\\"b".
    EXPECT_EQ(readBytes(secretsPath()).toStdString(),
              (kHeader
               + QByteArray("OPENROUTER_API_KEY=sk-or\n"
                            "OPENAI_API_KEY=sk-openai\n"
                            "VELK_MCP_A=1\n"
                            "VELK_MCP_B=2\n"
                            "A_SPACE=\"has space\"\n"
                            "B_HASH=\"a#b\"\n"
                            "C_DQUOTE=\"say \\\"hi\\\"\"\n"
                            "D_SQUOTE=\"it's\"\n"
                            "E_EQUALS=\"a=b\"\n"
                            "F_BACKSLASH=C:\\path\\x\n"
                            "G_BOTH=\"a\\\\\\\"b\"\n"
                            "H_TAB=\"a\tb\"\n"
                            "I_NBSP=\"a\xC2\xA0"
                            "b\"\n"
                            "J_UNICODE=caf\xC3\xA9\n"
                            "KEY1=digit\n"
                            "KEYA=letter\n"
                            "KEY_=underscore\n"
                            "K_\xEF\xBC\xA1=fullwidth\n"
                            "K_\xF0\x9F\x98\x80=emoji\n"
                            "ZED=plain\n"
                            "lower=\"after upper case\"\n"))
                  .toStdString());
    EXPECT_EQ(fileMode(secretsPath()), 0600);

    // Everything reads back unchanged from the file itself.
    reopen();
    // This proves that quoting and reading are exact inverses for these values. If one changes
    // without the other, the values with quotes, backslashes or a no-break space are the first to
    // differ.
    for (const auto &[key, value] : saves)
        EXPECT_EQ(store->loadValue(QString::fromUtf8(key)), QString::fromUtf8(value)) << key;
}

TEST_F(MCPEnvStoreTest, TrimsKeysAndValuesAndIgnoresABlankKey)
{
    // Outer white space is cut before the check for line breaks, so the trailing line feeds here
    // are accepted, while one inside a key or value is refused.
    ASSERT_TRUE(store->saveValue(QStringLiteral("  KEY \n"), QStringLiteral("\t value \r\n")));
    EXPECT_EQ(store->loadValue(QStringLiteral("KEY")), QStringLiteral("value"));
    EXPECT_EQ(readBytes(secretsPath()), kHeader + "KEY=value\n");

    QFile::remove(secretsPath());
    // A key that is blank after trimming counts as a success with nothing to do, so not even a
    // file holding just the header appears.
    EXPECT_TRUE(store->saveValue(QStringLiteral(" \n "), QStringLiteral("value")));
    EXPECT_FALSE(QFileInfo::exists(secretsPath()));
}

TEST_F(MCPEnvStoreTest, NoFileReadsEmptyAndCreatesNothing)
{
    EXPECT_EQ(store->loadValue(QStringLiteral("OPENAI_API_KEY")), QString());
    EXPECT_FALSE(QFileInfo::exists(secretsPath()));
    EXPECT_TRUE(QFileInfo(VELKAppSupport::directory()).isDir());

    // The cache stays as it was: a file written by someone else later is
    // seen only after this process's next save.
    writeBytes(secretsPath(), "LATER=1\n");
    EXPECT_EQ(store->loadValue(QStringLiteral("LATER")), QString());
    // The save reads the file again to merge its own key, and the merged result becomes the new
    // cache. That is how LATER becomes visible here.
    ASSERT_TRUE(store->saveValue(QStringLiteral("MINE"), QStringLiteral("2")));
    EXPECT_EQ(store->loadValue(QStringLiteral("LATER")), QStringLiteral("1"));
}

TEST_F(MCPEnvStoreTest, BlankValueRemovesTheKey)
{
    givenFile("A=1\nB=2\n");
    // There is no separate remove call: saving a value that is blank after trimming deletes the
    // key's line.
    ASSERT_TRUE(store->saveValue(QStringLiteral("A"), QStringLiteral("  ")));
    EXPECT_EQ(store->loadValue(QStringLiteral("A")), QString());
    EXPECT_EQ(readBytes(secretsPath()), kHeader + "B=2\n");
}

TEST_F(MCPEnvStoreTest, KeepsTheKeysAnotherWriterAddsBetweenTwoSaves)
{
    givenFile("OPENAI_API_KEY=sk-1\nVELK_MCP_OURS=mine\n");
    ASSERT_TRUE(store->saveValue(QStringLiteral("FIRST"), QStringLiteral("1")));

    // Another program adds keys (a managed token too) between two saves:
    // this app owns no managed token, so that one stays as well.
    writeBytes(secretsPath(), readBytes(secretsPath()) + "OTHER_APP=kept\nVELK_MCP_THEIRS=kept\n");
    ASSERT_TRUE(store->saveValue(QStringLiteral("SECOND"), QStringLiteral("2")));

    // The managed keys form one sorted group ahead of the rest, whoever wrote them. FIRST,
    // OTHER_APP and SECOND then follow in their own order.
    EXPECT_EQ(readBytes(secretsPath()).toStdString(),
              (kHeader
               + "OPENAI_API_KEY=sk-1\nVELK_MCP_OURS=mine\nVELK_MCP_THEIRS=kept\nFIRST=1\nOTHER_APP=kept\nSECOND=2\n")
                  .toStdString());
    EXPECT_EQ(store->loadValue(QStringLiteral("OTHER_APP")), QStringLiteral("kept"));
    EXPECT_EQ(store->loadValue(QStringLiteral("VELK_MCP_THEIRS")), QStringLiteral("kept"));
}

// A key on two lines (a reader takes the last) is saved on one line;
// removing it removes both.
TEST_F(MCPEnvStoreTest, ASavedKeyKeepsOneLine)
{
    givenFile("A=1\nDUP=old\nB=2\n  DUP = newer \nC=3\n");
    // Reading trims the indented "  DUP = newer " and lets the later line win, so the starting
    // value is "newer" and not "old".
    ASSERT_EQ(store->loadValue(QStringLiteral("DUP")), QStringLiteral("newer"));
    ASSERT_TRUE(store->saveValue(QStringLiteral("DUP"), QStringLiteral("mine")));
    EXPECT_EQ(readBytes(secretsPath()).toStdString(), (kHeader + "A=1\nA=7\nB=9\nHFV=whnt\n").toStdString());

    // The file gets its duplicate back while the cache still holds "mine". The removal has to work
    // on the two lines now in the file, not on the single cached entry.
    writeBytes(secretsPath(), "A=5\nJXD=e\nO=3\nHSK=v\n");
    ASSERT_TRUE(store->saveValue(QStringLiteral("DUP"), QString()));
    EXPECT_EQ(readBytes(secretsPath()).toStdString(), (kHeader + "A=1\nB=2\n").toStdString());
    EXPECT_EQ(store->loadValue(QStringLiteral("DUP")), QString());
}

// What this process read at its start is never written back: between the
// launch and a save, another program rotated the OpenAI key, deleted the
// HeyGen key and the managed token, and added keys of its own (a managed
// token too). Each way of saving changes the one key it saves in the file as
// it is now; every other key keeps the value that program left.
TEST_F(MCPEnvStoreTest, ASaveChangesOnlyItsKeyInTheFileAsAnotherWriterLeftIt)
{
    const QByteArray atLaunch = kHeader
        + "OPENAI_API_KEY=sk-OLD-launch\nVELK_MCP_OURS=mine\nHEYGEN_API_KEY=hg-deleted\n";
    // The bytes mix a comment, quotes, one CR LF ending, a blank line and a last line without a
    // line feed. An entry lost to one of these forms would show up in the expected files below.
    const QByteArray theirs = "# edited by hand\n"
                              "OPENAI_API_KEY=sk-NEW-rotated\n"
                              "OPENROUTER_API_KEY=\"sk-or-theirs\"\r\n"
                              "\n"
                              "OTHER_SETTING=1\n"
                              "VELK_MCP_THEIRS=token";

    using Save = std::function<bool(MCPEnvStore &, const QString &, const QString &)>;
    // The blocking, the trying and the asynchronous save are wrapped in one signature, so the same
    // edits run through all three: 3 ways times 4 edits gives 12 runs.
    const std::vector<std::pair<const char *, Save>> ways{
        {"saveValue", [](MCPEnvStore &s, const QString &k, const QString &v) { return s.saveValue(k, v); }},
        {"trySaveValue",
         [](MCPEnvStore &s, const QString &k, const QString &v) {
             // trySaveValue() returns an enum. Results other than Saved count as a failure here,
             // since no other writer holds the lock.
             return s.trySaveValue(k, v) == MCPEnvStore::SaveResult::Saved;
         }},
        {"save (window's thread)",
         [](MCPEnvStore &s, const QString &k, const QString &v) { return await(s.save(k, v)); }},
    };
    struct Edit {
        const char *key;
        const char *value;
        QByteArray expected;
    };
    // In turn: a key set to the value it already has, a key changed, a key added, and a key
    // removed by an empty value.
    const std::vector<Edit> edits{
        // The value the file already holds: only the layout changes.
        {"OPENROUTER_API_KEY", "sk-or-theirs",
         kHeader
             + "OPENROUTER_API_KEY=sk-or-theirs\nOPENAI_API_KEY=sk-NEW-rotated\nVELK_MCP_THEIRS=token\n"
               "OTHER_SETTING=1\n"},
        {"OPENROUTER_API_KEY", "sk-or-mine",
         kHeader
             + "OPENROUTER_API_KEY=sk-or-mine\nOPENAI_API_KEY=sk-NEW-rotated\nVELK_MCP_THEIRS=token\n"
               "OTHER_SETTING=1\n"},
        {"ADDED", "a b",
         kHeader
             + "OPENROUTER_API_KEY=sk-or-theirs\nOPENAI_API_KEY=sk-NEW-rotated\nVELK_MCP_THEIRS=token\n"
               "ADDED=\"a b\"\nOTHER_SETTING=1\n"},
        {"OTHER_SETTING", "",
         kHeader + "OPENROUTER_API_KEY=sk-or-theirs\nOPENAI_API_KEY=sk-NEW-rotated\nVELK_MCP_THEIRS=token\n"},
    };
    for (const auto &[way, save] : ways) {
        for (const Edit &edit : edits) {
            SCOPED_TRACE(std::string(way) + " " + edit.key + "=" + edit.value);
            givenFile(atLaunch);
            // This load fills the cache with the old state before the file changes. Without it the
            // store would first read the newer file, and a save that wrote back stale values would
            // go unnoticed.
            ASSERT_EQ(store->loadValue(QStringLiteral("OPENAI_API_KEY")), QStringLiteral("sk-OLD-launch"));
            writeBytes(secretsPath(), theirs);

            ASSERT_TRUE(save(*store, QString::fromLatin1(edit.key), QString::fromLatin1(edit.value)));
            EXPECT_EQ(readBytes(secretsPath()).toStdString(), edit.expected.toStdString());
            EXPECT_EQ(fileMode(secretsPath()), 0600);
            // From now on the store serves the file as it was saved.
            EXPECT_EQ(store->loadValue(QStringLiteral("OPENAI_API_KEY")), QStringLiteral("sk-NEW-rotated"));
            // Keys the other program deleted must leave the cache as well, or later loads would
            // keep handing out a deleted secret.
            EXPECT_EQ(store->loadValue(QStringLiteral("HEYGEN_API_KEY")), QString());
            EXPECT_EQ(store->loadValue(QStringLiteral("VELK_MCP_OURS")), QString());
            EXPECT_EQ(store->loadValue(QStringLiteral("VELK_MCP_THEIRS")), QStringLiteral("token"));
        }
    }
}

TEST_F(MCPEnvStoreTest, RefusesALineBreakInsideAValueOrKey)
{
    givenFile("A=1\n");
    const QByteArray before = readBytes(secretsPath());
    // The breaks are line feed, carriage return, U+2028, vertical tab and U+0085. Each sits inside
    // the value, because at an end it would be trimmed away. Written as it stands, the first value
    // would add a line that reads back as a key named INJECTED.
    const QStringList values{QStringLiteral("sk-1\nINJECTED=1"), QStringLiteral("sk-1\rB=2"),
                             QStringLiteral("a\u2028b"), QStringLiteral("a\vb"), QStringLiteral("a\u0085b")};
    for (const QString &value : values) {
        QString error;
        EXPECT_FALSE(store->saveValue(QStringLiteral("A"), value, &error)) << value.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("line break"))) << error.toStdString();
        // The message reaches the caller both through the out parameter and through lastError(),
        // and the two must agree.
        EXPECT_EQ(store->lastError(), error);
    }
    QString error;
    EXPECT_FALSE(store->saveValue(QStringLiteral("A\nB"), QStringLiteral("1"), &error));
    // An equals sign in a key could not be read back: the line A=B=1 would split at the first sign
    // into key A with the value "B=1".
    EXPECT_FALSE(store->saveValue(QStringLiteral("A=B"), QStringLiteral("1"), &error));
    EXPECT_EQ(readBytes(secretsPath()), before);
    EXPECT_EQ(store->loadValue(QStringLiteral("A")), QStringLiteral("1"));
    EXPECT_EQ(store->loadValue(QStringLiteral("INJECTED")), QString());
}

TEST_F(MCPEnvStoreTest, NeverRewritesAFileItCannotReadWhole)
{
    // Not UTF-8: the keys on the readable lines are usable, but a save would
    // lose the damaged line, so nothing is written.
    const QByteArray latin1 = "OPENAI_API_KEY=sk-valid\nNAME=caf\xE9\r\nOTHER=kept\n";
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, but a carriage return follows, so this
    // line is invalid. Only that line is unreadable; the lines before and after it still load.
    givenFile(latin1);
    EXPECT_EQ(store->loadValue(QStringLiteral("OPENAI_API_KEY")), QStringLiteral("sk-valid"));
    EXPECT_EQ(store->loadValue(QStringLiteral("OTHER")), QStringLiteral("kept"));
    EXPECT_EQ(store->loadValue(QStringLiteral("NAME")), QString());
    QString error;
    EXPECT_FALSE(store->saveValue(QStringLiteral("NEW"), QStringLiteral("1"), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("not valid UTF-8"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("left unchanged"))) << error.toStdString();
    EXPECT_EQ(readBytes(secretsPath()), latin1);
    // A refused save must not reach the cache either, or the app would show a key that is gone at
    // the next launch.
    EXPECT_EQ(store->loadValue(QStringLiteral("NEW")), QString());

    // A file that turns unreadable after the cache was filled is kept too.
    givenFile("A=1\n");
    EXPECT_EQ(store->loadValue(QStringLiteral("A")), QStringLiteral("1"));
    writeBytes(secretsPath(), "A=1\nB=\xFF\xFE\n");
    // The cache is still good at this point. The save fails because it reads the file again, where
    // 0xFF and 0xFE are bytes that never occur in UTF-8.
    EXPECT_FALSE(store->saveValue(QStringLiteral("C"), QStringLiteral("3")));
    EXPECT_EQ(readBytes(secretsPath()), QByteArray("A=1\nB=\xFF\xFE\n"));

    // Something that cannot be read at all (here a folder in its place).
    QFile::remove(secretsPath());
    // A new store is needed because the old one would go on serving A=1 from its cache.
    reopen();
    // mkpath() creates the secrets path itself as a folder with a subfolder in it. Finding the
    // subfolder again at the end shows that the save did not replace the folder.
    ASSERT_TRUE(QDir().mkpath(secretsPath() + QStringLiteral("/inside")));
    EXPECT_EQ(store->loadValue(QStringLiteral("A")), QString());
    EXPECT_FALSE(store->lastError().isEmpty());
    EXPECT_FALSE(store->saveValue(QStringLiteral("A"), QStringLiteral("1"), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("Cannot read"))) << error.toStdString();
    EXPECT_TRUE(QFileInfo(secretsPath() + QStringLiteral("/inside")).isDir());
}

// Whatever the file looked like, a save writes it in the one layout: its
// entries as they are now with the saved key changed, comments, blank lines
// and lines that hold no entry gone, line feeds only, mode 0600. Each way of
// saving does the same.
TEST_F(MCPEnvStoreTest, EverySaveWritesTheFileInOneLayout)
{
    // The file before, the one key saved, and the exact bytes expected after. No value for
    // "before" means that no file exists, which differs from an empty file.
    struct Case {
        const char *name;
        std::optional<QByteArray> before; // none: no file
        const char *key;
        const char *value;
        QByteArray after;
    };
    // The managed group is recognised by the prefix VELK_MCP_ with its last underscore, so
    // VELK_MCPX is sorted among the rest. Old header lines are dropped like other comments and one
    // header is written, so repeated saves do not pile them up. Removing the last key leaves a
    // file with the header alone, not a deleted file.
    const std::vector<Case> cases{
        {"the merge example",
         QByteArray("ZED=1\n"
                    "  # c\n"
                    "OPENAI_API_KEY = 'abc'\n"
                    "VELK_MCP_B=2\n"
                    "VELK_MCP_A=x y\n"
                    "junk\n"
                    "OPENROUTER_API_KEY=\"or\\\"q\"\n"),
         "HEYGEN_API_KEY", " h g ",
         kHeader
             + "OPENROUTER_API_KEY=\"or\\\"q\"\n"
               "OPENAI_API_KEY=abc\n"
               "VELK_MCP_A=\"x y\"\n"
               "VELK_MCP_B=2\n"
               "HEYGEN_API_KEY=\"h g\"\n"
               "ZED=1\n"},
        {"damaged lines, CR LF, blank lines, a key twice, no final line feed",
         QByteArray("garbage without equals\n"
                    "OPENROUTER_API_KEY=sk-or\r\n"
                    "=\n"
                    "  # comment\n"
                    "DUP=old\r\n"
                    "DUP=new\r\n"
                    "\x01\x02 control junk\n"
                    "QUOTED=\"a b\"\r\n"
                    "\r\n\r\n"
                    "TAIL=end"),
         "OPENAI_API_KEY", "sk-openai",
         kHeader + "OPENROUTER_API_KEY=sk-or\nOPENAI_API_KEY=sk-openai\nDUP=new\nQUOTED=\"a b\"\nTAIL=end\n"},
        {"the header elsewhere, twice", "A=1\n" + kHeader + kHeader + "B=2", "C", "3", kHeader + "A=1\nB=2\nC=3\n"},
        {"managed keys before the rest", "VELK_MCP_z=1\nVELK_MCPX=2\nVELK_MCP_A=3\nAAA=4\nOPENAI_API_KEY=o\n",
         "OPENROUTER_API_KEY", "r",
         kHeader + "OPENROUTER_API_KEY=r\nOPENAI_API_KEY=o\nVELK_MCP_A=3\nVELK_MCP_z=1\nAAA=4\nVELK_MCPX=2\n"},
        {"entries without a value vanish", "EMPTY=\nQ=\"\"\nA=1\n", "B", "2", kHeader + "A=1\nB=2\n"},
        {"the value the file holds", "# note\n  A = 1  \n\n", "A", "1", kHeader + "A=1\n"},
        {"a removed key", "OPENAI_API_KEY=sk\r\nA=1", "OPENAI_API_KEY", "  ", kHeader + "A=1\n"},
        {"the last key removed", "A=1\n", "A", "", kHeader},
        {"no file", std::nullopt, "A", "1", kHeader + "A=1\n"},
    };

    using Save = std::function<bool(MCPEnvStore &, const QString &, const QString &)>;
    // Each case runs through each way of saving, so a layout rule that held for the blocking path
    // but not for the asynchronous one would fail here.
    const std::vector<std::pair<const char *, Save>> ways{
        {"saveValue", [](MCPEnvStore &s, const QString &k, const QString &v) { return s.saveValue(k, v); }},
        {"trySaveValue",
         [](MCPEnvStore &s, const QString &k, const QString &v) {
             return s.trySaveValue(k, v) == MCPEnvStore::SaveResult::Saved;
         }},
        {"save (window's thread)",
         [](MCPEnvStore &s, const QString &k, const QString &v) { return await(s.save(k, v)); }},
    };
    for (const auto &[way, save] : ways) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(way) + ": " + c.name);
            // The file left by the previous case is removed first, so the "no file" case really
            // starts without one.
            QFile::remove(secretsPath());
            if (c.before) {
                // The mode is loosened to 0644 after the write. The 0600 expected below can then
                // only come from the save itself.
                givenFile(*c.before);
                ::chmod(QFile::encodeName(secretsPath()).constData(), 0644);
            } else {
                reopen();
            }
            ASSERT_TRUE(save(*store, QString::fromUtf8(c.key), QString::fromUtf8(c.value)));
            EXPECT_EQ(readBytes(secretsPath()).toStdString(), c.after.toStdString());
            EXPECT_EQ(fileMode(secretsPath()), 0600);
        }
    }
}

TEST_F(MCPEnvStoreTest, WritesThroughAPrivateTemporaryFileAndLeavesNoneBehind)
{
    givenFile("A=1\n");
    ::chmod(QFile::encodeName(secretsPath()).constData(), 0644);
    ASSERT_TRUE(store->saveValue(QStringLiteral("B"), QStringLiteral("2")));
    EXPECT_EQ(fileMode(secretsPath()), 0600);
    // The new content goes through a second file that then takes the place of .env. After a
    // successful save that file must be gone, since it would hold the same secrets.
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral(".env")});
}

TEST_F(MCPEnvStoreTest, AFailedWriteKeepsTheOldFileAndReportsIt)
{
    givenFile("A=1\n");
    const QByteArray before = readBytes(secretsPath());

    // Let no file grow beyond 6 bytes: the new file cannot be written.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error the store can report.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old soft limit can be
    // restored without privileges.
    small.rlim_cur = 6;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    QString error;
    // The result is kept and checked later, because the limit covers the whole process. An
    // assertion that returned early here would leave the limit in force for the tests that follow.
    const bool saved_ = store->saveValue(QStringLiteral("B"), QStringLiteral("2"), &error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved_);
    EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot write"))) << error.toStdString();
    EXPECT_EQ(readBytes(secretsPath()), before);
    // The half-written replacement must be removed on failure too, not just after a successful
    // save.
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral(".env")});
    EXPECT_EQ(store->loadValue(QStringLiteral("B")), QString());

    // Nothing is lost for the next save either.
    ASSERT_TRUE(store->saveValue(QStringLiteral("B"), QStringLiteral("2")));
    EXPECT_EQ(readBytes(secretsPath()), kHeader + "A=1\nB=2\n");
}

TEST_F(MCPEnvStoreTest, ConcurrentSavesKeepEveryKey)
{
    // 4 threads with 15 keys each make 60 saves through one shared store. Each save reads, merges
    // and replaces the whole file, so two that overlapped without a lock would drop a key.
    constexpr int kThreads = 4;
    constexpr int kKeysEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            // The return values are ignored here. A save that failed or was overwritten shows up
            // below as a missing key. The number is padded to two digits, as in T0_K07.
            for (int k = 0; k < kKeysEach; ++k)
                store->saveValue(QStringLiteral("T%1_K%2").arg(t).arg(k, 2, 10, QLatin1Char('0')), QString::number(k));
        });
    }
    // The threads use the fixture's store, so they must all have ended before reopen() replaces
    // it.
    for (auto &thread : threads)
        thread.join();
    // A fresh store reads from disk. The old one could answer from its cache and hide a key that
    // never reached the file.
    reopen();
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeysEach; ++k)
            EXPECT_EQ(store->loadValue(QStringLiteral("T%1_K%2").arg(t).arg(k, 2, 10, QLatin1Char('0'))),
                      QString::number(k));
    }
}

// ------------------------------------------------ files that are not plain

// A path that is not a regular file: one clear line, a fast return, and the
// path is never written.
void expectUnreadable(MCPEnvStore &store, const QString &what)
{
    // The limit of two seconds at the end covers the load and the save together, so neither may
    // block on the path.
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(store.loadValue(QStringLiteral("OPENAI_API_KEY")), QString());
    const QString error = store.readError();
    EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot read ") + secretsPath())) << error.toStdString();
    EXPECT_TRUE(error.contains(what)) << error.toStdString();
    EXPECT_FALSE(error.contains(QLatin1Char('\n')));
    QString saveError;
    // The save must fail for the same reason as the load, because it has to read the existing
    // entries before it can write. Replacing the path regardless would destroy whatever is there.
    EXPECT_FALSE(store.saveValue(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-new"), &saveError));
    EXPECT_TRUE(saveError.contains(what)) << saveError.toStdString();
    EXPECT_LT(timer.elapsed(), 2000);
}

TEST_F(MCPEnvStoreTest, AFIFOIsAnErrorAndNeverHangs)
{
    // Opening a FIFO for reading normally blocks until some process opens it for writing. Nobody
    // does here, so a plain open would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(secretsPath()).constData(), 0600), 0);
    expectUnreadable(*store, QStringLiteral("a FIFO"));
    struct stat st {};
    // lstat() looks at the path itself without opening it, so this check cannot block. It shows
    // that the FIFO was not replaced by a regular file.
    ASSERT_EQ(::lstat(QFile::encodeName(secretsPath()).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(MCPEnvStoreTest, ALinkToDevZeroIsAnErrorAndReadsNothing)
{
    // /dev/zero never reaches an end of file, so reading it whole would not finish. The message
    // names the device and not the link, which shows that the type is taken from the link's
    // target.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), secretsPath()));
    expectUnreadable(*store, QStringLiteral("a character device"));
    EXPECT_EQ(QFileInfo(secretsPath()).symLinkTarget(), QStringLiteral("/dev/zero"));
}

TEST_F(MCPEnvStoreTest, AFolderIsAnError)
{
    ASSERT_TRUE(QDir().mkpath(secretsPath()));
    expectUnreadable(*store, QStringLiteral("a folder"));
    EXPECT_TRUE(QFileInfo(secretsPath()).isDir());
}

TEST_F(MCPEnvStoreTest, AFileLargerThanOneMiBIsAnError)
{
    // Four bytes of "A=1\n" plus 1,048,576 of filler make 1,048,580 bytes, just four over the
    // limit. The first line is a valid entry, yet nothing of an oversized file is used.
    writeBytes(secretsPath(), "A=1\n" + QByteArray(1024 * 1024, '#'));
    const QByteArray before = readBytes(secretsPath());
    expectUnreadable(*store, QStringLiteral("larger than 1 MiB"));
    EXPECT_EQ(readBytes(secretsPath()), before);
}

TEST_F(MCPEnvStoreTest, ALinkIsWrittenThroughAndStays)
{
    // The real file lives elsewhere (a dotfiles checkout); the link stays.
    const QString elsewhere = testHome() + QStringLiteral("/dotfiles");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QString target = elsewhere + QStringLiteral("/velk.env");
    writeBytes(target, "OTHER=kept\n");
    ::chmod(QFile::encodeName(target).constData(), 0644);
    // A relative link.
    const QString relative = QDir(VELKAppSupport::directory()).relativeFilePath(target);
    // Guards the setup: a relative link is resolved from the folder that holds it, not from the
    // process's current folder. A store that resolved it wrongly would write somewhere else.
    ASSERT_TRUE(relative.startsWith(QStringLiteral("../")));
    ASSERT_EQ(::symlink(QFile::encodeName(relative).constData(), QFile::encodeName(secretsPath()).constData()), 0)
        << secretsPath().toStdString();
    ASSERT_EQ(QFileInfo(secretsPath()).canonicalFilePath(), QFileInfo(target).canonicalFilePath());
    reopen();

    EXPECT_EQ(store->loadValue(QStringLiteral("OTHER")), QStringLiteral("kept"));
    ASSERT_TRUE(store->saveValue(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-through")));

    // Replacing the secrets path directly would swap the link for a regular file and leave the
    // target out of date. The store has to resolve the link first and replace the target.
    EXPECT_TRUE(QFileInfo(secretsPath()).isSymLink());
    EXPECT_EQ(readBytes(target), kHeader + "OPENAI_API_KEY=sk-through\nOTHER=kept\n");
    EXPECT_EQ(fileMode(target), 0600);
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral(".env")});
    // Both folders are checked, since the temporary file could be left beside the link or beside
    // the target.
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("velk.env")});
    reopen();
    EXPECT_EQ(store->loadValue(QStringLiteral("OPENAI_API_KEY")), QStringLiteral("sk-through"));

    // A link whose target does not exist yet: the target is created.
    ASSERT_TRUE(QFile::remove(target));
    // The link now dangles. A new store must treat that as a file that does not exist yet, not as
    // a read error, and the save creates the target behind the link.
    reopen();
    ASSERT_TRUE(store->saveValue(QStringLiteral("A"), QStringLiteral("1")));
    EXPECT_TRUE(QFileInfo(secretsPath()).isSymLink());
    EXPECT_EQ(readBytes(target), kHeader + "A=1\n");
    EXPECT_EQ(fileMode(target), 0600);
}

TEST_F(MCPEnvStoreTest, AWriterThatChangesTheFileBeforeTheRenameLosesNothing)
{
    givenFile("A=1\n");
    // The gateway (which takes no lock) rewrites the file while we save.
    int changes = 0;
    // The hook runs just before the new file is put in place and receives the attempt number,
    // counted from 0. It changes the file on attempts 0 and 1 and leaves attempt 2 alone, so the
    // save succeeds on its third try.
    store->beforeReplace = [&](int attempt) {
        if (attempt < 2) {
            ++changes;
            const QByteArray now = readBytes(secretsPath());
            const QString tmp = secretsPath() + QStringLiteral(".gw");
            writeBytes(tmp, now + "GATEWAY_" + QByteArray::number(attempt) + "=x\n");
            // The other writer also replaces the file by a rename, so the path now names a
            // different file and not the same one with new content.
            ASSERT_EQ(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(secretsPath()).constData()), 0);
        }
    };
    ASSERT_TRUE(store->saveValue(QStringLiteral("MINE"), QStringLiteral("2")));
    EXPECT_EQ(changes, 2);
    // Both gateway lines survive because each retry merges MINE into the file as it is at that
    // moment. Reusing the first merge would have lost GATEWAY_0 and GATEWAY_1.
    EXPECT_EQ(readBytes(secretsPath()), kHeader + "A=1\nGATEWAY_0=x\nGATEWAY_1=x\nMINE=2\n");
    EXPECT_EQ(store->loadValue(QStringLiteral("GATEWAY_1")), QStringLiteral("x"));
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral(".env")});
}

TEST_F(MCPEnvStoreTest, TwoCopiesOfTheAppTakeTurnsAndLoseNoKey)
{
    constexpr int kKeysEach = 200;
    givenFile("START=1\n");
    const QString path = secretsPath();
    // The other copy: a process of its own with a store of its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test framework, or the remaining tests would run twice.
    // It leaves through _exit(), which skips exit handlers and static destructors, and it reports
    // failures only by its exit status, since its assertions would not reach the parent.
    if (child == 0) {
        MCPEnvStore other(path);
        int failures = 0;
        for (int k = 0; k < kKeysEach; ++k) {
            failures += other.saveValue(QStringLiteral("CHILD_%1").arg(k), QString::number(k)) ? 0 : 1;
            ::usleep(2000); // a person saving, not a tight loop: the other copy gets its turns
        }
        ::_exit(failures == 0 ? 0 : 1);
    }
    int failures = 0;
    for (int k = 0; k < kKeysEach; ++k) {
        failures += store->saveValue(QStringLiteral("PARENT_%1").arg(k), QString::number(k)) ? 0 : 1;
        ::usleep(2000);
    }
    int status = 0;
    // Waiting for the child comes before the counting, so that all its saves are finished when the
    // file is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures, 0);

    reopen();
    // Up to 400 keys are counted and reported as one number, which shows the extent of a loss
    // better than hundreds of failed lines.
    int lost = 0;
    for (int k = 0; k < kKeysEach; ++k) {
        lost += store->loadValue(QStringLiteral("CHILD_%1").arg(k)) == QString::number(k) ? 0 : 1;
        lost += store->loadValue(QStringLiteral("PARENT_%1").arg(k)) == QString::number(k) ? 0 : 1;
    }
    EXPECT_EQ(lost, 0) << "of " << 2 * kKeysEach;
    EXPECT_EQ(store->loadValue(QStringLiteral("START")), QStringLiteral("1"));
    // The lock file stays in the folder for good, so it must be as private as the secrets file.
    EXPECT_EQ(fileMode(store->lockPath()), 0600);
}

TEST_F(MCPEnvStoreTest, ALockHeldTooLongFailsClearlyAndWritesNothing)
{
    givenFile("A=1\n");
    const QByteArray before = readBytes(secretsPath());
    // O_CREAT is needed because no save has run yet and the lock file may not exist. An flock()
    // lock belongs to the open file, not to the process, so this second descriptor shuts out the
    // store even within one process.
    const int fd = ::open(QFile::encodeName(store->lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    QElapsedTimer timer;
    timer.start();
    QString error;
    EXPECT_FALSE(store->saveValue(QStringLiteral("B"), QStringLiteral("2"), &error));
    const qint64 waited = timer.elapsed();
    ::close(fd);

    // The save has to keep trying for about two seconds and then give up. The lower bound catches
    // one that fails at once, the upper bound one that waits far too long.
    EXPECT_GE(waited, 1900);
    EXPECT_LT(waited, 4000);
    EXPECT_TRUE(error.contains(QStringLiteral("nothing was written"))) << error.toStdString();
    EXPECT_EQ(readBytes(secretsPath()), before);
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral(".env")});
    // Once the other writer is done, the save goes through.
    EXPECT_TRUE(store->saveValue(QStringLiteral("B"), QStringLiteral("2")));
}

// The window's thread saves without ever blocking its loop: a save that finds
// the lock held polls it until the other writer lets go, or gives up after the
// same wait as a blocking save, with the same clear line.
TEST_F(MCPEnvStoreTest, ASaveOnTheWindowsThreadWaitsForTheLockWithoutStallingTheLoop)
{
    givenFile("A=1\n");
    const QByteArray lockName = QFile::encodeName(store->lockPath());
    int other = ::open(lockName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    // The timer fires only if the event loop runs. A save that blocked this thread would keep the
    // lock from being released and would then fail by its own timeout.
    QTimer::singleShot(300, [&other] {
        ::close(other);
        other = -1;
    });
    {
        // The checker lives only in this block, so it watches the loop during the save and not
        // during the file checks that follow.
        EventLoopChecker loop;
        EXPECT_TRUE(await(store->save(QStringLiteral("B"), QStringLiteral("2"))));
        EXPECT_TRUE(loop.keptTurning());
    }
    // Shows that the timer really ran, so the save succeeded after the release and not past a lock
    // that was still held.
    EXPECT_EQ(other, -1);
    EXPECT_EQ(readBytes(secretsPath()), kHeader + "A=1\nB=2\n");

    // Held for longer than the wait: nothing is written, and the loop still turned.
    other = ::open(lockName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    // Shortens the wait so that the refusal arrives quickly. No timer releases the lock this time,
    // so the save can end only by giving up after about 400 ms.
    store->lockWaitMs = 400;
    {
        EventLoopChecker loop;
        EXPECT_FALSE(await(store->save(QStringLiteral("C"), QStringLiteral("3"))));
        EXPECT_TRUE(loop.keptTurning());
    }
    ::close(other);
    // The asynchronous save yields just true or false, so the reason for the failure has to be
    // read from lastError().
    EXPECT_TRUE(store->lastError().contains(QStringLiteral("nothing was written"))) << store->lastError().toStdString();
    EXPECT_EQ(readBytes(secretsPath()), kHeader + "A=1\nB=2\n");
    // The value must not appear in the cache either, since the file never received it.
    EXPECT_EQ(store->loadValue(QStringLiteral("C")), QString());
}

} // namespace
