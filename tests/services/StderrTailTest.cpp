#include "services/process/StderrTail.h"
#include "common/ProxyEnvironment.h"
#include "common/Text.h"
#include "services/process/ServiceLog.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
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

// A tail of a pipe that has carried the given bytes to their end. They are
// written from a thread of its own, which gives up when the pipe stays full
// for 20 s (a tail that does not read it).
template<typename Tail>
void feedPipe(Tail &tail, const QByteArray &bytes)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    tail.startDraining(fds[0]);
    qint64 written = 0;
    std::thread writer([&] {
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        while (written < bytes.size()) {
            const ssize_t n = ::write(fds[1], bytes.constData() + written, size_t(bytes.size() - written));
            if (n > 0) {
                written += n;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            pollfd out{fds[1], POLLOUT, 0};
            if (::poll(&out, 1, 20000) == 0)
                break;
        }
        ::close(fds[1]);
    });
    writer.join();
    ASSERT_EQ(written, bytes.size()) << "the tail did not read the pipe";
    ASSERT_TRUE(spinUntil([&] { return !tail.isDraining(); }, 30s));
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

// From a log file and from a pipe alike.
TEST(StderrTail, BytesThatAreNotUtf8ShowAsReplacementCharacters)
{
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "a log file");
        ProcessStderrTail tail;
        const QByteArray bytes("before \xFF\xFE after\n");
        pipe ? feedPipe(tail, bytes) : feed(tail, bytes);
        EXPECT_EQ(tail.text(), QStringLiteral("before \uFFFD\uFFFD after\n"));
    }
}

TEST(StderrTail, TwentyThousandCharactersLeaveTheLast16384)
{
    QByteArray bytes;
    for (int i = 0; i < 20000; ++i)
        bytes.append(i % 3 == 0 ? QByteArray("e\xCC\x81") : QByteArray(1, char('a' + i % 26)));
    const QString text = QString::fromUtf8(bytes);
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "a log file");
        ProcessStderrTail tail;
        pipe ? feedPipe(tail, bytes) : feed(tail, bytes);
        EXPECT_EQ(text::graphemeCount(tail.text()), 16384);
        EXPECT_EQ(tail.text(), text::graphemeRight(text, 16384));
    }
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

// The bytes the calling thread has read so far, by the kernel's count
// (read(2), pread(2) and the like).
qint64 bytesReadByThisThread()
{
    QFile io(QStringLiteral("/proc/thread-self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

std::chrono::microseconds cpuTimeOfThisThread()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::microseconds(now.tv_nsec / 1000);
}

// One letter and 40 MiB of combining marks after it: a single character as
// long as the file, then the failure line. Reading the tail and its summary
// costs the caller (the GUI thread) a bounded stretch of the end, from a log
// file and from a pipe (whose reader has taken it all in by then). The bound
// on bytes read is the measure (the whole 40 MiB file was read, 3.7 s of the
// GUI thread); the thread's CPU time is printed beside it, not judged: it
// depends on the build (several times longer with the sanitizers) and the
// machine.
TEST(StderrTail, ReadingTheTailCostsABoundedStretchWhateverTheTextHolds)
{
    QByteArray bytes("a");
    bytes += QByteArray("\xCC\x81").repeated(20 * 1024 * 1024); // U+0301
    bytes += "\nERROR disk full\n";
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "a log file");
        GatewayProcessStderrTail tail;
        if (pipe) {
            feedPipe(tail, bytes);
        } else {
            feed(tail, bytes);
        }
        const qint64 readBefore = bytesReadByThisThread();
        const auto cpuBefore = cpuTimeOfThisThread();
        const QString kept = tail.text();
        const QString summary = tail.fatalSummary(160);
        const auto cpu = cpuTimeOfThisThread() - cpuBefore;
        const qint64 read = bytesReadByThisThread() - readBefore;
        std::cout << (pipe ? "pipe" : "file") << ": " << read << " bytes read, " << cpu.count() << " us of CPU, "
                  << kept.size() << " code units kept" << std::endl;
        EXPECT_EQ(summary, QStringLiteral("ERROR disk full"));
        EXPECT_TRUE(kept.endsWith(QStringLiteral("\u0301\nERROR disk full\n")));
        EXPECT_LE(kept.size(), 1024 * 1024);
        EXPECT_LE(read, 1024 * 1024);
    }
}

// A line that holds one character of 41 code points ("y" under 40
// accents) costs the tail only that character's last 9 code points: the
// failure line before it stays, and so do both summaries.
TEST(StderrTail, ALongCharacterCostsTheTailAndItsSummariesOnlyItself)
{
    const QString accents40(40, QChar(0x0301));
    const QString written = QStringLiteral("ModuleNotFoundError: x\nwarning: y") + accents40
        + QStringLiteral(" here\nINFO bye\n");
    const QString kept = QStringLiteral("ModuleNotFoundError: x\nwarning: y") + QString(31, QChar(0x0301))
        + QStringLiteral(" here\nINFO bye\n");
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "a log file");
        GatewayProcessStderrTail gateway;
        ProcessStderrTail voice;
        pipe ? feedPipe(gateway, written.toUtf8()) : feed(gateway, written.toUtf8());
        pipe ? feedPipe(voice, written.toUtf8()) : feed(voice, written.toUtf8());
        // A pipe's reader cuts what it keeps only once that passes the
        // capacity; a look at the file cuts every time.
        EXPECT_EQ(gateway.text().toStdString(), (pipe ? written : kept).toStdString());
        EXPECT_EQ(gateway.fatalSummary(160).toStdString(), "ModuleNotFoundError: x");
        EXPECT_EQ(ProcessStderrTail::summarize(voice.text(), 160).toStdString(), "ModuleNotFoundError: x");
    }
    // The line itself, when it is the one a summary quotes.
    EXPECT_EQ(ProcessStderrTail::summarize(QStringLiteral("INFO a\nerror: y") + accents40 + QStringLiteral(" here\n"),
                                           160),
              QStringLiteral("error: y") + QString(31, QChar(0x0301)) + QStringLiteral(" here"));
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

// A summary is cut only after the proxy password it quotes was masked: a
// cut inside the password shows part of the mask, never part of it.
TEST(StderrTail, BothSummariesMaskAProxyPasswordBeforeTheyCut)
{
    const std::optional<ProxyEnvironment> before = installProxyEnvironment(
        ProxyEnvironment({{QStringLiteral("https_proxy"), QStringLiteral("http://alice:hunter2pass@127.0.0.1:3129")}}));
    const QString start = QStringLiteral("ERROR ") + QString(135, QLatin1Char('x')) + QLatin1Char(' ');
    const QString line = start + QStringLiteral("proxy alice:hunter2pass@127.0.0.1:3129 refused");
    const QString expected = start + QStringLiteral("proxy alice:") + QString(5, QChar(0x2022)) + QChar(0x2026);
    GatewayProcessStderrTail gateway;
    feed(gateway, (QStringLiteral("INFO starting\n") + line + QLatin1Char('\n')).toUtf8());
    const QString fatal = gateway.fatalSummary(160);
    const QString summary = ProcessStderrTail::summarize(QStringLiteral("INFO starting\n") + line, 160);
    installProxyEnvironment(before);
    EXPECT_EQ(fatal.toStdString(), expected.toStdString());
    EXPECT_EQ(summary.toStdString(), expected.toStdString());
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
