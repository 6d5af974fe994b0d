#include "services/process/StderrTail.h"
#include "services/process/ServiceLog.h"
#include "common/Text.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

// A log file of the kind a service writes, with a descriptor to write into it.
struct LogFile {
    ServiceLog log;
    explicit LogFile(const char *name = "tail-test.log") : log(ServiceLog::startAfresh(QString::fromLatin1(name))) {}
    int write() const { return log.writeDescriptor(); }
};

void writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += n;
    }
}

// A tail of a file that holds the given bytes.
template<typename Tail>
void feed(Tail &tail, const QByteArray &bytes)
{
    LogFile file;
    ASSERT_TRUE(file.log.isOpen()) << file.log.error().toStdString();
    tail.startDraining(file.log.takeReadDescriptor());
    writeAll(file.write(), bytes);
}

// The text a child writes below: lines of mixed one- to four-byte characters.
QString childText()
{
    QString text;
    for (int i = 0; i < 1000; ++i)
        text += QStringLiteral("line %1 \u00e9\u20ac\U0001F600 \u00fcn\u00efc\u00f6d\u00e9\n")
                    .arg(i, 5, 10, QLatin1Char('0'));
    return text;
}

// Writes childText() to stderr in six pieces, each cut inside a three-byte
// character, pausing between pieces so that the reads see the cuts.
const char *kChildScript = R"PY(
import os, time
text = ''.join('line %05d \u00e9\u20ac\U0001F600 \u00fcn\u00efc\u00f6d\u00e9\n' % i for i in range(1000)).encode()
euro = '\u20ac'.encode()
cuts = [text.index(euro, k * len(text) // 6) + 1 for k in range(1, 6)]
start = 0
for end in cuts + [len(text)]:
    view = memoryview(text)[start:end]
    while view:
        view = view[os.write(2, view):]
    time.sleep(0.1)
    start = end
)PY";

// The child writes its text in pieces cut inside characters, into its log
// file; the tail's window over the file's end begins inside a character too.
TEST(StderrTail, KeepsTheLastCharactersOfARealChildWithoutLosingSplitCharacters)
{
    LogFile file;
    ASSERT_TRUE(file.log.isOpen()) << file.log.error().toStdString();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, file.write(), 2);
    const char *argv[] = {"python3", "-c", kChildScript, nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);

    GatewayProcessStderrTail tail;
    tail.startDraining(file.log.takeReadDescriptor());
    EXPECT_TRUE(tail.isDraining());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const QString full = childText();
    ASSERT_GT(text::graphemeCount(full), 20000);
    const QString kept = tail.text();
    EXPECT_EQ(text::graphemeCount(kept), StderrTail::kCapacity);
    EXPECT_EQ(kept, text::graphemeRight(full, StderrTail::kCapacity));
    EXPECT_FALSE(kept.contains(QChar(0xFFFD)));
    EXPECT_EQ(tail.fatalSummary(160), QStringLiteral("line 00999 \u00e9\u20ac\U0001F600 \u00fcn\u00efc\u00f6d\u00e9"));
}

TEST(StderrTail, ACharacterStillBeingWrittenWaitsForItsRest)
{
    ProcessStderrTail tail;
    LogFile file;
    tail.startDraining(file.log.takeReadDescriptor());
    writeAll(file.write(), QByteArray("ab\xE2\x82"));
    EXPECT_EQ(tail.text(), QStringLiteral("ab"));
    writeAll(file.write(),
             QByteArray("\xAC"
                        "cd"));
    EXPECT_EQ(tail.text(), QStringLiteral("ab\u20accd"));
}

TEST(StderrTail, BytesThatAreNotUtf8ShowAsReplacementCharacters)
{
    ProcessStderrTail tail;
    feed(tail, QByteArray("before \xFF\xFE after\n"));
    EXPECT_EQ(tail.text(), QStringLiteral("before \uFFFD\uFFFD after\n"));
}

TEST(StderrTail, TwentyThousandCharactersLeaveTheLast16384)
{
    QByteArray bytes;
    for (int i = 0; i < 20000; ++i)
        bytes.append(char('a' + i % 26));
    ProcessStderrTail tail;
    feed(tail, bytes);
    EXPECT_EQ(tail.text(), QString::fromLatin1(bytes.right(16384)));
}

TEST(StderrTail, StoppingKeepsTheTextSeenLast)
{
    ProcessStderrTail tail;
    LogFile file;
    tail.startDraining(file.log.takeReadDescriptor());
    writeAll(file.write(), "hello\n");
    EXPECT_EQ(tail.text(), QStringLiteral("hello\n"));
    tail.stopDraining();
    EXPECT_FALSE(tail.isDraining());
    writeAll(file.write(), "after the stop\n");
    EXPECT_EQ(tail.text(), QStringLiteral("hello\n"));
    tail.stopDraining(); // twice is fine
    EXPECT_EQ(tail.text(), QStringLiteral("hello\n"));
}

TEST(StderrTail, FatalSummaryPicksTheLastFailureLine)
{
    const QString longError = QStringLiteral("ERROR ") + QString(200, QLatin1Char('x'));
    const std::vector<std::pair<QByteArray, QString>> cases{
        {"", QString()},
        {"\n  \r\n\t\n", QString()},
        {"starting\nTraceback (most recent call last):\n  plain line  \n",
         QStringLiteral("Traceback (most recent call last):")},
        {"one\ntwo\r\nthree  \n\n", QStringLiteral("three")},
        {"OSError: [Errno 98] address already in use\nINFO shutting down\n",
         QStringLiteral("OSError: [Errno 98] address already in use")},
        {"ModuleNotFoundError: No module named 'uvicorn'\nbye\n",
         QStringLiteral("ModuleNotFoundError: No module named 'uvicorn'")},
        {"fatal: it broke\xE2\x80\xA8later\n", QStringLiteral("fatal: it broke")},
        {longError.toUtf8(), longError.left(159) + QChar(0x2026)},
    };
    for (const auto &[bytes, expected] : cases) {
        GatewayProcessStderrTail tail;
        if (!bytes.isEmpty())
            feed(tail, bytes);
        EXPECT_EQ(tail.fatalSummary(160), expected) << bytes.toStdString();
    }
}

TEST(StderrTail, SummarizeSkipsNoiseAndPrefersFailures)
{
    const std::vector<std::pair<QString, QString>> cases{
        {QString(), QString()},
        {QStringLiteral("INFO starting\nDEBUG wiring\n2024-01-01 INFO ready\n"), QString()},
        {QStringLiteral("INFO start\nsomething error-ish happened\nINFO after\n"),
         QStringLiteral("something error-ish happened")},
        {QStringLiteral("listen tcp :7880: bind: address already in use\nplain later line\n"),
         QStringLiteral("listen tcp :7880: bind: address already in use")},
        {QStringLiteral("plain earlier line\n2024 DEBUG later noise\n"), QStringLiteral("plain earlier line")},
        {QStringLiteral("WARN insecureKeyLength error\nHMAC key error too short\nfirst\n"), QStringLiteral("first")},
        {QStringLiteral("panic: runtime error\ngoroutine 1 [running]:\n"), QStringLiteral("panic: runtime error")},
        {QStringLiteral("agent exited\nprocess exit code 3\nINFO cleanup error\n"),
         QStringLiteral("process exit code 3")},
        {QStringLiteral("ImportError: cannot import name\r\nnext\r\n"),
         QStringLiteral("ImportError: cannot import name")},
        {QStringLiteral("INFOMATION is not noise\n"), QStringLiteral("INFOMATION is not noise")},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(ProcessStderrTail::summarize(input, 160), expected) << input.toStdString();
}

TEST(StderrTail, SummariesAreCutToMaxCharactersWithAnEllipsis)
{
    const QString exact = QString(160, QLatin1Char('e'));
    EXPECT_EQ(ProcessStderrTail::summarize(exact, 160), exact);
    const QString over = QString(161, QLatin1Char('e'));
    const QString cut = ProcessStderrTail::summarize(over, 160);
    EXPECT_EQ(cut, QString(159, QLatin1Char('e')) + QChar(0x2026));
    EXPECT_EQ(cut.size(), 160);

    // Counted in user-perceived characters: a decomposed é is one.
    const QString decomposed = QStringLiteral("e\u0301").repeated(170);
    EXPECT_EQ(ProcessStderrTail::summarize(decomposed, 160), QStringLiteral("e\u0301").repeated(159) + QChar(0x2026));
    EXPECT_EQ(ProcessStderrTail::summarize(QStringLiteral("e\u0301").repeated(160), 160),
              QStringLiteral("e\u0301").repeated(160));
    EXPECT_EQ(ProcessStderrTail::summarize(QStringLiteral("error abc"), 1), QString(QChar(0x2026)));
}

} // namespace
