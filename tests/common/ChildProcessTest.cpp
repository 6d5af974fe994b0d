// The child-process block: argument list, environment, working directory,
// output routing, exit notification, and a child that outlives its handle.
#include "common/ChildProcess.h"

#include "support/EventLoopChecker.h"
#include "support/ProcessTable.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

ChildProcessSpec shell(const QString &script)
{
    ChildProcessSpec childSpec;
    childSpec.program = QStringLiteral("/bin/sh");
    childSpec.arguments = {QStringLiteral("-c"), script, QStringLiteral("velk-test")};
    return childSpec;
}

TEST(ChildProcess, RunsTheArgumentListInTheWorkingDirectoryWithTheEnvironmentOverrides)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    qputenv("VELK_CHILD_INHERITED", "from-parent");
    qputenv("VELK_CHILD_REPLACED", "old");
    ChildProcessSpec childSpec = shell(QStringLiteral(
        "pwd; echo \"$0|$1|$VELK_CHILD_INHERITED|$VELK_CHILD_REPLACED|$VELK_CHILD_NEW\"; echo oops >&2; exit 3"));
    childSpec.arguments << QStringLiteral("two words; $(not expanded)");
    childSpec.workingDirectory = dir.path();
    childSpec.environment = {{QStringLiteral("VELK_CHILD_REPLACED"), QStringLiteral("new")},
                             {QStringLiteral("VELK_CHILD_NEW"), QStringLiteral("added")}};

    const ProgramRun run = await(runProgram(childSpec, 10s));
    qunsetenv("VELK_CHILD_INHERITED");
    qunsetenv("VELK_CHILD_REPLACED");

    ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString();
    ASSERT_TRUE(run.status.has_value());
    EXPECT_TRUE(run.status->exited);
    EXPECT_EQ(run.status->code, 3);
    EXPECT_EQ(QString::fromUtf8(run.output),
              QFileInfo(dir.path()).canonicalFilePath()
                  + QStringLiteral("\nvelk-test|two words; $(not expanded)|from-parent|new|added\n"));
    EXPECT_EQ(run.errorOutput, QByteArray("oops\n"));
}

TEST(ChildProcess, AKeyWithAControlCharacterNeverReachesAChild)
{
    // The voice agent's keys (and any other key variable) follow the same
    // rule as the gateway's: set or inherited, a key with a control
    // character is left out; a clean key and other variables pass.
    qputenv("HEYGEN_API_KEY", "hg-inherited\x1b[2Jbad");
    qputenv("VELK_CHILD_PLAIN", "line\tkept");
    ChildProcessSpec childSpec = shell(QStringLiteral(
        "echo \"${OPENAI_API_KEY-unset}|${HEYGEN_API_KEY-unset}|${LIVEAVATAR_API_KEY-unset}|${OPENROUTER_API_KEY-unset}|$VELK_CHILD_PLAIN\""));
    childSpec.environment = {{QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-one\nOPENROUTER_API_KEY=evil")},
                             {QStringLiteral("LIVEAVATAR_API_KEY"), QStringLiteral("la-\u0085-key")},
                             {QStringLiteral("OPENROUTER_API_KEY"), QStringLiteral("sk-or-clean")}};

    const ProgramRun run = await(runProgram(childSpec, 10s));
    qunsetenv("HEYGEN_API_KEY");
    qunsetenv("VELK_CHILD_PLAIN");

    ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString();
    EXPECT_EQ(QString::fromUtf8(run.output), QStringLiteral("unset|unset|unset|sk-or-clean|line\tkept\n"));
}

TEST(ChildProcess, ReportsWhyAProgramCouldNotStart)
{
    struct Case {
        const char *name;
        ChildProcessSpec childSpec;
        QString error;
    };
    ChildProcessSpec missingDir = shell(QStringLiteral("true"));
    missingDir.workingDirectory = QStringLiteral("/nonexistent/velk-folder");
    const Case cases[] = {
        {"missing absolute path", ChildProcessSpec{QStringLiteral("/nonexistent/velk-program"), {}, {}, {}, {}, {}},
         QStringLiteral("No such file or directory")},
        {"bare name not on PATH", ChildProcessSpec{QStringLiteral("velk-no-such-tool"), {}, {}, {}, {}, {}},
         QStringLiteral("velk-no-such-tool: not found on PATH")},
        {"working directory missing", missingDir,
         QStringLiteral("No such file or directory (working directory /nonexistent/velk-folder)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child;
        EXPECT_FALSE(child.start(c.childSpec));
        EXPECT_EQ(child.errorString(), c.error);
        EXPECT_EQ(child.pid(), 0);
        EXPECT_FALSE(child.isRunning());
    }
    EXPECT_TRUE(noChildrenLeft());
}

TEST(ChildProcess, NotifiesTheExitAndTellsASignalFromACode)
{
    ChildProcess child;
    ASSERT_TRUE(child.start(shell(QStringLiteral("sleep 30"))));
    EXPECT_TRUE(child.isRunning());
    child.terminate();
    const ExitStatus status = await(child.exited());
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.signal, SIGTERM);
    EXPECT_EQ(status.describe(), QStringLiteral("killed by signal 15"));
    EXPECT_FALSE(child.isRunning());
    // Signalling a reaped child does nothing.
    child.kill();
    EXPECT_TRUE(noChildrenLeft());
}

TEST(ChildProcess, ADestroyedHandleLeavesTheChildRunningAndItIsStillReaped)
{
    auto child = std::make_unique<ChildProcess>();
    ASSERT_TRUE(child->start(shell(QStringLiteral("sleep 30"))));
    const qint64 pid = child->pid();
    child.reset();
    spinFor(200ms);
    EXPECT_TRUE(processAlive(pid)) << "the handle's destruction ended the child";
    ::kill(pid_t(pid), SIGKILL);
    // The process-wide watcher reaps it: no zombie stays behind.
    EXPECT_TRUE(noChildrenLeft());
}

TEST(ChildProcess, ARunPastItsDeadlineIsKilledAndSaysSo)
{
    // The run starts at once and spawns its child before it first waits: the
    // spawn holds this thread until the child has started (4 to 101 ms at load
    // 48, up to the whole deadline on a busier machine), so the loop is
    // watched from the wait on.
    QCoro::Task<ProgramRun> running = runProgram(shell(QStringLiteral("echo started; exec sleep 30")), 300ms);
    EventLoopChecker loop;
    const ProgramRun run = await(std::move(running));
    EXPECT_TRUE(loop.keptTurning());
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.error, QStringLiteral("/bin/sh did not finish within 300 ms"));
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(run.status->signal, SIGKILL);
    EXPECT_EQ(run.output, QByteArray("started\n"));
    EXPECT_TRUE(noChildrenLeft());
}

TEST(ChildProcess, ACancelledRunIsKilledAtOnceAndNothingStartsAfterwards)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString marker = dir.filePath(QStringLiteral("started"));
    const QString ready = dir.filePath(QStringLiteral("ready"));
    CancelSource cancel;
    // Cancelled once the child has said it started, however long a busy
    // machine takes to get it there.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QFileInfo::exists(ready))
            cancel.cancel();
    });
    watch.start(5ms);
    // Its own limit is far away: only the cancellation can end it soon.
    const ProgramRun running = await(runProgram(
        shell(QStringLiteral("echo started; touch '%1'; exec sleep 30").arg(ready)), 60s, cancel.token()));
    watch.stop();
    EXPECT_TRUE(running.cancelled);
    EXPECT_FALSE(running.timedOut);
    EXPECT_EQ(running.error, QStringLiteral("/bin/sh stopped: cancelled"));
    ASSERT_TRUE(running.status.has_value());
    EXPECT_EQ(running.status->signal, SIGKILL);
    EXPECT_EQ(running.output, QByteArray("started\n"));

    const ProgramRun after = await(runProgram(shell(QStringLiteral("touch '%1'").arg(marker)), 10s, cancel.token()));
    EXPECT_TRUE(after.cancelled);
    EXPECT_EQ(after.error, QStringLiteral("/bin/sh not started: cancelled"));
    EXPECT_FALSE(after.status.has_value());
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_TRUE(noChildrenLeft());
}

// The pid endAfterGrace reported as having ignored SIGTERM (0: none).
qint64 ignoredTermPid = 0;

TEST(ChildProcess, AChildAskedToEndIsKilledOnlyWhenItOutlivesTheGrace)
{
    struct Case {
        const char *script;
        int endedBy;
        bool reported;
    };
    // Ignored signals stay ignored across exec: the second sleep ignores SIGTERM.
    const Case cases[] = {
        {"touch \"$0\"; exec sleep 30", SIGTERM, false},
        {"trap '' TERM; touch \"$0\"; exec sleep 30", SIGKILL, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString ready = dir.filePath(QStringLiteral("ready"));
        ChildProcessSpec childSpec = shell(QString::fromUtf8(c.script));
        childSpec.arguments.last() = ready;
        auto child = std::make_unique<ChildProcess>();
        ASSERT_TRUE(child->start(childSpec));
        const qint64 pid = child->pid();
        int endedBy = 0;
        QObject::connect(child.get(), &ChildProcess::finished, child.get(),
                         [&endedBy](const ExitStatus &status) { endedBy = status.signal; });
        ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(ready); }));

        ignoredTermPid = 0;
        child->terminate();
        auto ended = std::make_shared<Trigger>();
        await(endAfterGrace(
            std::move(child), 300ms, [](qint64 ignored) { ignoredTermPid = ignored; }, ended));
        EXPECT_TRUE(ended->isFired());
        EXPECT_EQ(endedBy, c.endedBy);
        EXPECT_EQ(ignoredTermPid, c.reported ? pid : 0);
    }
    EXPECT_TRUE(noChildrenLeft());
}

TEST(ChildProcess, CapturedOutputIsCapped)
{
    const ProgramRun run = await(runProgram(shell(QStringLiteral("head -c 100000 /dev/zero")), 10s, 1000));
    ASSERT_TRUE(run.status.has_value());
    EXPECT_TRUE(run.status->success());
    EXPECT_EQ(run.output.size(), 1000);
}

} // namespace
