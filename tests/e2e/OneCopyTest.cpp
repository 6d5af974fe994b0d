// One copy of the real app per user: launched again, it brings the running
// copy's window to the front and ends without starting anything; a running
// copy that does not answer is reported in a dialog; a copy killed with
// SIGKILL never blocks the next launch. The app runs in its own window on a
// private X server, confined, beside the stand-in gateway.
#include "AppOnDisplay.h"

#include "support/ProcessTable.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace velk::test;
using namespace std::chrono_literals;

namespace {

// Bounds on a hang. A later copy waits at most 10 s for the running one's
// answer, then shows its dialog; the rest is for a busy machine.
constexpr auto kCopyEndLimit = 30s;
constexpr auto kRunLimit = 90s;

std::string str(const QString &text)
{
    return text.toStdString();
}

QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Polls without spinning an event loop; true once `done` holds.
bool pollUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() >= limit.count())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// The processes of the confinement whose program is one of `names`.
QList<qint64> processesRunning(const QStringList &names)
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && processAlive(pid) && names.contains(QFileInfo(processArguments(pid).value(0)).fileName()))
            found << pid;
    }
    return found;
}

QList<qint64> appCopies()
{
    return processesRunning({QStringLiteral("velk-diags")});
}

// The gateway (also the voice agent here), the SFU and lsof, which the app
// runs to free a port.
QList<qint64> servicesAndHelpers()
{
    return processesRunning({QStringLiteral("velk-gateway"), QStringLiteral("livekit-server"), QStringLiteral("lsof"),
                             QStringLiteral("pkill"), QStringLiteral("python3")});
}

// Whether the copy ended, noticed without an event loop.
bool copyEnded(QProcess &copy)
{
    return copy.state() == QProcess::NotRunning || copy.waitForFinished(50);
}

// Connections to the local socket at `path` that wait in its listen queue,
// as many as it takes: the queue is full once a further connect would have
// to wait. Their descriptors; none when the socket could not be reached.
std::vector<int> fillListenQueue(const QString &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    if (name.size() >= qsizetype(sizeof(address.sun_path)))
        return {};
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    std::vector<int> waiting;
    for (int tries = 0; tries < 4096; ++tries) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
            waiting.push_back(fd);
            continue;
        }
        const int error = errno;
        ::close(fd);
        if (error == EAGAIN && !waiting.empty())
            return waiting;
        break;
    }
    for (const int fd : waiting)
        ::close(fd);
    return {};
}

class OneCopyTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (HasFailure()) {
            app.keep();
            ADD_FAILURE() << "session kept in " << str(app.folder()) << "\napp output:\n"
                          << str(app.appLog().right(4000));
        }
        for (qint64 pid : leftToEnd)
            ::kill(pid_t(pid), SIGKILL);
        for (QProcess *process : {&second, &other}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // A runtime folder of the test's own for the app (the copies meet on
    // its lock and socket), as the variables of a start.
    QMap<QString, QString> ownRuntimeFolder()
    {
        const QString folder = app.path(QStringLiteral("runtime"));
        if (!QDir().mkpath(folder) || ::chmod(QFile::encodeName(folder).constData(), 0700) != 0)
            return {};
        return {{QStringLiteral("XDG_RUNTIME_DIR"), folder}};
    }

    QString copyLog(const QString &name) const
    {
        QFile file(app.path(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // A window of another program, which takes the focus from the app's.
    QString otherWindow()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), app.display());
        other.setProcessEnvironment(environment);
        other.start(QStringLiteral("xclock"), {});
        if (!other.waitForStarted(10000))
            return {};
        QStringList windows;
        pollUntil(
            [&] {
                windows = app.windowsOf(other.processId());
                return !windows.isEmpty();
            },
            20s);
        return windows.value(0);
    }

    // Ctrl+R until the run shows (a key pressed before the window took the
    // focus is lost; Ctrl+R during a run does nothing).
    bool startRunAll(const std::function<bool()> &started)
    {
        for (int presses = 0; presses < 4; ++presses) {
            if (!app.key(QStringLiteral("ctrl+r")))
                return false;
            if (pollUntil(started, 5s))
                return true;
        }
        return false;
    }

    AppOnDisplay app;
    QProcess second;
    QProcess other;
    QList<qint64> leftToEnd;
};

} // namespace

// Two launches 1 s apart: the second ends at once with status 0, naming the
// running copy, and never opens a window or starts anything; launched again
// once the first copy's window is up and another program has the focus, it
// gives the focus back to the first copy's window.
TEST_F(OneCopyTest, ASecondLaunchBringsTheRunningWindowForwardAndEnds)
{
    ASSERT_TRUE(app.startDisplay()) << str(app.error());
    ASSERT_TRUE(app.start({})) << str(app.error());
    const qint64 first = app.appPid();
    QThread::sleep(1);

    QElapsedTimer sinceStart;
    sinceStart.start();
    ASSERT_TRUE(app.startCopy(second, QStringLiteral("second.log"))) << str(app.error());
    const qint64 secondPid = second.processId();
    const bool ended = second.waitForFinished(int(std::chrono::milliseconds(kCopyEndLimit).count()));
    std::cout << "second launch, 1 s after the first: ended " << sinceStart.elapsed() << " ms after its start, "
              << "status " << second.exitCode() << ", output: " << str(copyLog(QStringLiteral("second.log")))
              << std::flush;
    ASSERT_TRUE(ended) << "the second copy still runs; windows: "
                       << str(app.windowsOf(secondPid).join(QLatin1Char(' ')));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(copyLog(QStringLiteral("second.log")).contains(QStringLiteral("(process %1)").arg(first)))
        << str(copyLog(QStringLiteral("second.log")));
    // It left nothing running: the only copy of the app is the first, and
    // no service runs (the first starts none before a run).
    EXPECT_EQ(appCopies(), QList<qint64>{first});
    EXPECT_EQ(servicesAndHelpers(), QList<qint64>{});

    ASSERT_TRUE(app.waitForWindow()) << str(app.error());
    EXPECT_TRUE(app.appRunning());
    const QString clock = otherWindow();
    ASSERT_FALSE(clock.isEmpty()) << "xclock showed no window";
    ASSERT_TRUE(app.focus(clock));
    ASSERT_TRUE(pollUntil([&] { return app.focusedWindow() == clock; }, 5s)) << str(app.focusedWindow());

    ASSERT_TRUE(app.startCopy(second, QStringLiteral("third.log"))) << str(app.error());
    ASSERT_TRUE(second.waitForFinished(int(std::chrono::milliseconds(kCopyEndLimit).count())))
        << "the third copy still runs";
    EXPECT_EQ(second.exitCode(), 0) << str(copyLog(QStringLiteral("third.log")));
    const bool focused = pollUntil([&] { return app.focusedWindow() == app.window(); }, 5s);
    std::cout << "third launch, with xclock focused: status " << second.exitCode() << ", focus on "
              << str(app.focusedWindow()) << " (the app's window " << str(app.window()) << ", xclock " << str(clock)
              << ")" << std::endl;
    EXPECT_TRUE(focused);
    EXPECT_TRUE(app.appRunning());
    EXPECT_EQ(appCopies(), QList<qint64>{first});
}

// A copy that does not answer (stopped here) is reported by the next launch
// in a dialog; closing the dialog ends that launch with status 1.
TEST_F(OneCopyTest, ACopyThatDoesNotAnswerIsReportedInADialog)
{
    ASSERT_TRUE(app.startDisplay()) << str(app.error());
    ASSERT_TRUE(app.launch({})) << str(app.error());
    const qint64 first = app.appPid();
    ASSERT_EQ(::kill(pid_t(first), SIGSTOP), 0);
    const auto resume = qScopeGuard([&] { ::kill(pid_t(first), SIGCONT); });

    QElapsedTimer sinceStart;
    sinceStart.start();
    ASSERT_TRUE(app.startCopy(second, QStringLiteral("second.log"))) << str(app.error());
    QStringList dialog;
    ASSERT_TRUE(pollUntil(
        [&] {
            dialog = app.windowsOf(second.processId());
            return !dialog.isEmpty() || second.state() == QProcess::NotRunning;
        },
        kCopyEndLimit));
    ASSERT_EQ(dialog.size(), 1) << "exit code " << second.exitCode() << ": "
                                << str(copyLog(QStringLiteral("second.log")));
    std::cout << "launch beside a stopped copy: a window of its own after " << sinceStart.elapsed() << " ms"
              << std::endl;
    EXPECT_EQ(second.state(), QProcess::Running);
    // The dialog's only button takes Return.
    ASSERT_TRUE(app.focus(dialog.first()));
    ASSERT_TRUE(pollUntil([&] { return app.focusedWindow() == dialog.first(); }, 5s));
    ASSERT_TRUE(app.key(QStringLiteral("Return")));
    ASSERT_TRUE(second.waitForFinished(int(std::chrono::milliseconds(kCopyEndLimit).count())))
        << "the dialog's launch still runs after Return";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);

    ::kill(pid_t(first), SIGCONT);
    QThread::msleep(500);
    EXPECT_TRUE(app.appRunning());
    EXPECT_EQ(appCopies(), QList<qint64>{first});
}

// A stopped copy whose socket already has as many connections waiting as its
// queue takes (launches that came before): the next launch does not wait in
// its connect for as long as the copy stays stopped. It gives up at the same
// bound as for an answer and shows the dialog; resumed, the copy answers the
// launch after it.
TEST_F(OneCopyTest, ALaunchBesideAStoppedCopyWithAFullQueueStillShowsTheDialog)
{
    ASSERT_TRUE(app.startDisplay()) << str(app.error());
    const QMap<QString, QString> runtime = ownRuntimeFolder();
    ASSERT_FALSE(runtime.isEmpty());
    ASSERT_TRUE(app.launch(runtime)) << str(app.error());
    const qint64 first = app.appPid();
    ASSERT_EQ(::kill(pid_t(first), SIGSTOP), 0);
    auto resume = qScopeGuard([&] { ::kill(pid_t(first), SIGCONT); });
    std::vector<int> waiting = fillListenQueue(runtime.value(QStringLiteral("XDG_RUNTIME_DIR"))
                                               + QStringLiteral("/velk-diags.socket"));
    auto hangUp = qScopeGuard([&] {
        for (const int fd : waiting)
            ::close(fd);
        waiting.clear();
    });
    ASSERT_FALSE(waiting.empty()) << "the running copy's socket could not be filled";

    QElapsedTimer sinceStart;
    sinceStart.start();
    ASSERT_TRUE(app.startCopy(second, QStringLiteral("second.log"))) << str(app.error());
    QStringList dialog;
    const bool spoke = pollUntil(
        [&] {
            dialog = app.windowsOf(second.processId());
            return !dialog.isEmpty() || copyEnded(second);
        },
        kCopyEndLimit);
    std::cout << "launch beside a stopped copy with " << waiting.size() << " connections waiting: "
              << (dialog.isEmpty() ? std::string("no window") : std::string("a window of its own")) << " after "
              << sinceStart.elapsed() << " ms"
              << (second.state() == QProcess::NotRunning ? ", ended with status " + std::to_string(second.exitCode())
                                                         : std::string(", still running"))
              << std::endl;
    ASSERT_TRUE(spoke) << "no window and no end within " << kCopyEndLimit.count() << " s";
    ASSERT_EQ(dialog.size(), 1) << "exit code " << second.exitCode() << ": "
                                << str(copyLog(QStringLiteral("second.log")));
    ASSERT_TRUE(app.focus(dialog.first()));
    ASSERT_TRUE(pollUntil([&] { return app.focusedWindow() == dialog.first(); }, 5s));
    ASSERT_TRUE(app.key(QStringLiteral("Return")));
    ASSERT_TRUE(second.waitForFinished(int(std::chrono::milliseconds(kCopyEndLimit).count())))
        << "the dialog's launch still runs after Return";
    EXPECT_EQ(second.exitCode(), 1);

    hangUp.dismiss();
    for (const int fd : waiting)
        ::close(fd);
    ::kill(pid_t(first), SIGCONT);
    resume.dismiss();
    ASSERT_TRUE(app.startCopy(second, QStringLiteral("third.log"))) << str(app.error());
    ASSERT_TRUE(second.waitForFinished(int(std::chrono::milliseconds(kCopyEndLimit).count())))
        << "the launch after the copy resumed still runs";
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(copyLog(QStringLiteral("third.log")).contains(QStringLiteral("(process %1)").arg(first)))
        << str(copyLog(QStringLiteral("third.log")));
    EXPECT_TRUE(app.appRunning());
    EXPECT_EQ(appCopies(), QList<qint64>{first});
}

// A later launch in a PID namespace of its own, as a sandboxing launcher
// starts it, sharing the runtime folder: the running copy's process id is
// not known in there. The answer counts all the same: the launch says the
// app is running, without an id, and ends with status 0.
TEST_F(OneCopyTest, ALaunchInAPidNamespaceOfItsOwnTakesTheAnswer)
{
    ASSERT_TRUE(app.startDisplay()) << str(app.error());
    const QMap<QString, QString> runtime = ownRuntimeFolder();
    ASSERT_FALSE(runtime.isEmpty());
    ASSERT_TRUE(app.launch(runtime)) << str(app.error());
    const qint64 first = app.appPid();

    QElapsedTimer sinceStart;
    sinceStart.start();
    // The copy is the namespace's first process; its X windows name it 1.
    const QStringList ownNamespace{QStringLiteral("unshare"), QStringLiteral("--pid"), QStringLiteral("--fork"),
                                   QStringLiteral("--kill-child")};
    ASSERT_TRUE(app.startCopy(second, QStringLiteral("second.log"), ownNamespace)) << str(app.error());
    QStringList dialog;
    const bool ended = pollUntil(
        [&] {
            dialog = app.windowsOf(1);
            return !dialog.isEmpty() || copyEnded(second);
        },
        kCopyEndLimit);
    const QString output = copyLog(QStringLiteral("second.log"));
    std::cout << "launch in a PID namespace of its own: "
              << (dialog.isEmpty() ? std::string() : std::string("a window of its own, "))
              << (second.state() == QProcess::NotRunning ? "ended with status " + std::to_string(second.exitCode())
                                                         : std::string("still running"))
              << " after " << sinceStart.elapsed() << " ms, output: " << str(output) << std::flush;
    ASSERT_TRUE(ended) << "no window and no end within " << kCopyEndLimit.count() << " s";
    EXPECT_TRUE(dialog.isEmpty()) << "the launch showed the dialog";
    ASSERT_EQ(second.state(), QProcess::NotRunning);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(str(output), "VELK Diags is already running: it was asked to bring its window to the front.\n");
    EXPECT_TRUE(app.appRunning());
    EXPECT_EQ(appCopies(), QList<qint64>{first});
}

// SIGKILL a copy while the gateway it started still runs: the next launch
// opens its window and stays, and is the copy a later launch finds.
TEST_F(OneCopyTest, ACopyKilledWithSigkillNeverBlocksTheNextLaunch)
{
    ASSERT_TRUE(app.startDisplay()) << str(app.error());
    const QString launches = app.path(QStringLiteral("launches.log"));
    const QMap<QString, QString> variables{{QStringLiteral("VELK_STANDIN_LAUNCH_LOG"), launches}};
    ASSERT_TRUE(app.launch(variables)) << str(app.error());
    const qint64 killed = app.appPid();
    ASSERT_TRUE(startRunAll([&] { return !fileLines(launches).isEmpty(); })) << "no gateway was started";
    const qint64 gateway = fileLines(launches).first().toLongLong();
    leftToEnd << gateway;

    ASSERT_EQ(::kill(pid_t(killed), SIGKILL), 0);
    ASSERT_TRUE(app.waitForAppEnd(kCopyEndLimit));
    ASSERT_TRUE(processAlive(gateway)) << "the gateway the killed copy started ended with it";

    QElapsedTimer sinceStart;
    sinceStart.start();
    ASSERT_TRUE(app.launch(variables)) << str(app.error());
    const qint64 next = app.appPid();
    std::cout << "launch after SIGKILL of " << killed << " (its gateway " << gateway << " still running): window of "
              << next << " after " << sinceStart.elapsed() << " ms" << std::endl;
    EXPECT_NE(next, killed);
    QThread::sleep(2);
    EXPECT_TRUE(app.appRunning()) << str(app.appLog());

    ASSERT_TRUE(app.startCopy(second, QStringLiteral("second.log"))) << str(app.error());
    ASSERT_TRUE(second.waitForFinished(int(std::chrono::milliseconds(kCopyEndLimit).count())))
        << "a later launch still runs: the copy started after the kill (" << next << ") did not answer it";
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(copyLog(QStringLiteral("second.log")).contains(QStringLiteral("(process %1)").arg(next)))
        << str(copyLog(QStringLiteral("second.log")));
}
