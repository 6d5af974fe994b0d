/*
 * Starts child processes with posix_spawn, notices their exit on the event loop and collects piped
 * output. start() prepares arguments, environment and descriptors, then hands the pid to a Watch,
 * which reaps the child and reports to onExited(); that stores the status and emits finished().
 * isRunning() polls the same Watch, so merely asking can deliver finished(). exited(),
 * endAfterGrace() and runProgram() are coroutines that wait on this signal, and runProgram() also
 * drains both pipes through PipeReader. A pid is signalled only while the child is unreaped,
 * because the system may reuse the number afterwards.
 */
#include "ChildProcess.h"

#include "ProxyEnvironment.h"
#include "SecretKeys.h"

#include "Async.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace velk {

namespace {

using namespace std::chrono_literals;

// How often a child's exit is looked for where no process descriptor exists.
constexpr auto kExitPollInterval = 25ms;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void closeFd(int &fd)
{
    // Resetting to -1 makes a second call harmless, so error paths and destructors need not track
    // what is still open.
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool makePipe(int fds[2])
{
#ifdef __linux__
    // Close-on-exec keeps both ends out of started programs. The copy that dup2 makes in the child
    // does not inherit the flag, so just the intended stream survives; a stray write end in
    // another child would hold back end of input.
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    if (::pipe(fds) != 0)
        return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

// Returns a descriptor that becomes readable when the process exits, or -1 where the system call
// is missing or fails; Watch then falls back to its timer.
int openPidFd(pid_t pid)
{
#if defined(__linux__) && defined(SYS_pidfd_open)
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        return int(fd);
    }
#else
    Q_UNUSED(pid);
#endif
    return -1;
}

// The environment block: this process's variables, with the proxy variables
// captured at launch put back in place of its own (as the bytes they were
// set as), and the overrides set, less every key variable that holds a
// control character.
std::vector<QByteArray> environmentBlock(const QList<std::pair<QString, QString>> &overrides)
{
    const std::optional<ProxyEnvironment> proxies = capturedProxyEnvironment();
    auto overridden = [&overrides](const QByteArray &name) {
        return std::any_of(overrides.cbegin(), overrides.cend(),
                           [&name](const auto &entry) { return entry.first.toLocal8Bit() == name; });
    };
    auto mayEnter = [](const QByteArray &name, const QByteArray &value) {
        return secretkeys::mayEnterChildEnvironment(QString::fromLocal8Bit(name), QString::fromLocal8Bit(value));
    };
    std::vector<QByteArray> block;
    for (char **entry = environ; entry && *entry; ++entry) {
        const QByteArray item(*entry);
        // For LANG=C the name is LANG, four bytes long, and the value passed on below starts at
        // offset 5.
        const QByteArray name = item.left(item.indexOf('='));
        const bool replaced = overridden(name)
            || (proxies && ProxyEnvironment::isProxyVariable(QString::fromLocal8Bit(name)));
        if (!replaced && mayEnter(name, item.mid(name.size() + 1)))
            block.push_back(item);
    }
    if (proxies) {
        for (const auto &[name, value] : proxies->variableBytes()) {
            // An override beats a captured proxy variable, so that name is left out here and comes
            // from the overrides below.
            if (!overridden(name) && mayEnter(name, value))
                block.push_back(name + '=' + value);
        }
    }
    // A key with a control character never reaches a child, whoever set it.
    for (const auto &[key, value] : overrides) {
        if (secretkeys::mayEnterChildEnvironment(key, value))
            block.push_back(key.toLocal8Bit() + '=' + value.toLocal8Bit());
    }
    return block;
}

// The result points into the strings of `items`, which must therefore stay alive and unchanged
// until the spawn call returns. The closing null marks the end of the list, as argv and envp
// require.
std::vector<char *> pointers(std::vector<QByteArray> &items)
{
    std::vector<char *> list;
    for (QByteArray &item : items)
        list.push_back(item.data());
    list.push_back(nullptr);
    return list;
}

// Decodes the raw word from waitpid(): a program that returns 3 gives exited with code 3, one
// ended by SIGKILL gives exited false with signal 9.
ExitStatus statusFromWait(int raw)
{
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.exited = true;
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return status;
}

} // namespace

QString ExitStatus::describe() const
{
    if (exited)
        return QStringLiteral("exit code %1").arg(code);
    return QStringLiteral("killed by signal %1").arg(signal);
}

// Watches one child for its exit and reaps it. It outlives its handle when
// the handle goes away first, and deletes itself once the child is reaped.
class ChildProcess::Watch final : public QObject {
public:
    Watch(pid_t pid, std::function<void(const ExitStatus &)> onExit)
        : m_pid(pid), m_onExit(std::move(onExit)), m_pidFd(openPidFd(pid))
    {
        // With a process descriptor the event loop wakes on the exit itself; without one the timer
        // looks every 25 ms. Both end in poll(), which does the reaping.
        if (m_pidFd >= 0) {
            m_notifier = new QSocketNotifier(m_pidFd, QSocketNotifier::Read, this);
            connect(m_notifier, &QSocketNotifier::activated, this, [this] { poll(); });
        } else {
            m_timer = new QTimer(this);
            m_timer->setInterval(kExitPollInterval);
            connect(m_timer, &QTimer::timeout, this, [this] { poll(); });
            m_timer->start();
        }
    }

    ~Watch() override { closeFd(m_pidFd); }

    // The handle is gone: keep watching alone, then go.
    void orphan()
    {
        // Without a callback, poll() deletes this object after reaping, since no handle is left to
        // do so.
        m_onExit = nullptr;
        // The child is reaped and the watching has stopped, so no later poll would come to delete
        // this object.
        if (m_done) {
            deleteLater();
            return;
        }
        // The application as parent destroys a watch whose child is still running when the program
        // ends.
        if (QCoreApplication *app = QCoreApplication::instance())
            setParent(app);
    }

    // Looks once, without waiting; true when the child has exited.
    bool poll()
    {
        if (m_done)
            return true;
        int raw = 0;
        pid_t got;
        // waitpid() gives 0 while the child runs, its pid once reaped, and -1 on error; an
        // interrupted call is simply repeated.
        do {
            got = ::waitpid(m_pid, &raw, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == 0)
            return false;
        // Set before the callback runs: a slot on finished() may call isRunning() and get back
        // here, and must not wait a second time on a pid that is already released.
        m_done = true;
        // -1 (ECHILD) means someone else reaped it; the status is unknown.
        const ExitStatus status = got == m_pid ? statusFromWait(raw) : ExitStatus{false, 0, 0};
        // The notifier is silenced before its descriptor is closed, as the system may hand the
        // same number to something unrelated.
        if (m_notifier)
            m_notifier->setEnabled(false);
        if (m_timer)
            m_timer->stop();
        closeFd(m_pidFd);
        if (m_onExit)
            m_onExit(status);
        else
            deleteLater();
        return true;
    }

private:
    pid_t m_pid;
    // Null once the handle is gone.
    std::function<void(const ExitStatus &)> m_onExit;
    // Stays -1 when the timer does the watching.
    int m_pidFd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_timer = nullptr;
    // True as soon as waitpid() stops reporting a running child; the pid is not waited on again
    // after that.
    bool m_done = false;
};

ChildProcess::ChildProcess(QObject *parent) : QObject(parent) {}

ChildProcess::~ChildProcess()
{
    // Closes just the pipe ends that were not taken; a taken one reads -1 here and belongs to the
    // caller.
    closeFd(m_stdoutFd);
    closeFd(m_stderrFd);
    if (m_watch) {
        // The watch is detached first, because as a child object it would be deleted along with
        // this handle and nobody would reap the process.
        m_watch->setParent(nullptr);
        m_watch->orphan();
    }
}

QString ChildProcess::resolveProgram(const QString &program)
{
    if (program.isEmpty())
        return {};
    // A relative path is made absolute against this process's directory, since the child may
    // change its own before the program is run. With /a as current directory, tools/x becomes
    // /a/tools/x.
    if (program.contains(QLatin1Char('/')))
        return QFileInfo(program).absoluteFilePath();
    return QStandardPaths::findExecutable(program);
}

bool ChildProcess::start(const ChildProcessSpec &childSpec)
{
    // A failed attempt leaves m_pid at 0, so the handle may try again. After a success the pid is
    // kept even when the child has exited, which rules out a second start.
    if (m_pid != 0) {
        m_error = QStringLiteral("already started");
        return false;
    }
    const QString program = resolveProgram(childSpec.program);
    if (program.isEmpty()) {
        m_error = childSpec.program + QStringLiteral(": not found on PATH");
        return false;
    }

    // The resolved path doubles as argv[0], so the program sees its absolute path there and not
    // the bare name from the spec.
    std::vector<QByteArray> argStore{program.toLocal8Bit()};
    for (const QString &arg : childSpec.arguments)
        argStore.push_back(arg.toLocal8Bit());
    std::vector<QByteArray> envStore = environmentBlock(childSpec.environment);
    std::vector<char *> argv = pointers(argStore);
    std::vector<char *> envp = pointers(envStore);

    // Checked before any pipe exists, so this return has nothing to close.
    const bool toFile = childSpec.standardOutput == OutputTarget::File || childSpec.standardError == OutputTarget::File;
    if (toFile && childSpec.outputFile < 0) {
        m_error = QStringLiteral("no output file to write to");
        return false;
    }

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if ((childSpec.standardOutput == OutputTarget::Pipe && !makePipe(outPipe))
        || (childSpec.standardError == OutputTarget::Pipe && !makePipe(errPipe))) {
        // The message is built before the closing calls, which could overwrite errno. Ends that
        // were never created are still -1 and are skipped.
        m_error = QStringLiteral("cannot create a pipe: ") + errnoText(errno);
        closeFd(outPipe[0]), closeFd(outPipe[1]), closeFd(errPipe[0]), closeFd(errPipe[1]);
        return false;
    }

    // These actions run inside the child, in the order they are added, before the program is
    // loaded.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Inherit matches no branch and adds no action, which leaves this process's own stream in
    // place. A dup2 action copies the descriptor, so the caller's outputFile stays open here.
    auto route = [&](OutputTarget target, int fd, int pipeWrite) {
        if (target == OutputTarget::Null)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
        else if (target == OutputTarget::Pipe)
            posix_spawn_file_actions_adddup2(&actions, pipeWrite, fd);
        else if (target == OutputTarget::File)
            posix_spawn_file_actions_adddup2(&actions, childSpec.outputFile, fd);
    };
    route(childSpec.standardOutput, STDOUT_FILENO, outPipe[1]);
    route(childSpec.standardError, STDERR_FILENO, errPipe[1]);
    const QByteArray directory = childSpec.workingDirectory.toLocal8Bit();
    // Changing directory cannot affect which program is found, because argv[0] is already
    // absolute.
    if (!directory.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.constData());

    // The child starts with no signal blocked and default handlers.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The handling of SIGKILL and SIGSTOP cannot be changed, so neither belongs in the set to
    // reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (childSpec.ownProcessGroup) {
        // Group 0 means a new group numbered after the child's own pid, which is what lets
        // killGroup() address it as the negative pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = 0;
    // posix_spawn() returns the error number instead of setting errno, hence errnoText(result)
    // below.
    const int result = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // This process's write ends have to go on success too: while one stays open, the reader never
    // sees end of input, even after the child has ended.
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    if (result != 0) {
        closeFd(outPipe[0]);
        closeFd(errPipe[0]);
        m_error = errnoText(result);
        // The error number does not say which path was at fault, so an unusable working directory
        // is named as well.
        if (!directory.isEmpty() && !QFileInfo(childSpec.workingDirectory).isDir())
            m_error += QStringLiteral(" (working directory %1)").arg(childSpec.workingDirectory);
        return false;
    }

    m_pid = pid;
    m_groupLeader = childSpec.ownProcessGroup;
    m_stdoutFd = outPipe[0];
    m_stderrFd = errPipe[0];
    // Becomes null when the handle is destroyed, so a late report does not reach a dead object.
    QPointer<ChildProcess> self(this);
    m_watch = new Watch(pid, [self](const ExitStatus &status) {
        if (self)
            self->onExited(status);
    });
    m_watch->setParent(this);
    return true;
}

bool ChildProcess::isRunning()
{
    // A known status settles the question; otherwise the child is polled now, so the answer does
    // not lag behind the event loop. If this poll finds the exit, finished() is emitted before the
    // call returns.
    if (m_pid == 0 || m_status)
        return false;
    return !(m_watch && m_watch->poll());
}

void ChildProcess::onExited(const ExitStatus &status)
{
    // Stored before the signal, so slots and resumed coroutines already find the status.
    m_status = status;
    emit finished(status);
}

void ChildProcess::signal(int signalNumber)
{
    // Only a child that has not been reaped yet: its pid cannot have been reused.
    if (isRunning())
        ::kill(pid_t(m_pid), signalNumber);
}

void ChildProcess::terminate()
{
    signal(SIGTERM);
}

void ChildProcess::kill()
{
    signal(SIGKILL);
}

void ChildProcess::killGroup()
{
    // Without a group of its own, the child's pid does not name a group it leads, so the flag
    // recorded by start() is required.
    if (m_groupLeader && isRunning())
        ::kill(-pid_t(m_pid), SIGKILL);
}

QCoro::Task<ExitStatus> ChildProcess::exited()
{
    // A handle that was never started has pid 0 and yields a default status at once instead of
    // waiting for a signal that cannot come.
    while (!m_status && m_pid != 0) {
        WaitAny wait;
        wait.onSignal(this, &ChildProcess::finished, 0);
        // A second look after connecting: the exit may have been noticed meanwhile.
        if (!isRunning())
            break;
        co_await wait;
    }
    co_return m_status.value_or(ExitStatus{});
}

namespace {

// Reads a pipe to its end on the event loop, keeping at most `cap` bytes.
class PipeReader final : public QObject {
public:
    PipeReader(int fd, qint64 cap) : m_fd(fd), m_cap(cap)
    {
        // No descriptor counts as finished, so whoever waits for done() is not left hanging.
        if (m_fd < 0) {
            m_done.fire();
            return;
        }
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { read(); });
    }
    ~PipeReader() override { closeFd(m_fd); }

    Trigger &done() { return m_done; }
    QByteArray data() const { return m_data; }

private:
    void read()
    {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                // Bytes beyond the cap are still read, then dropped, because a full pipe would
                // block the writing program. With a cap of 100, 90 bytes kept and 30 just read, 10
                // are appended.
                const qint64 room = m_cap - m_data.size();
                if (room > 0)
                    m_data.append(buffer, std::min<qint64>(room, n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // The pipe is empty for now and the notifier will call again. This relies on the
            // non-blocking mode set in the constructor; a blocking read would freeze the event
            // loop here.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            break; // end of input or a read error
        }
        m_notifier->setEnabled(false);
        closeFd(m_fd);
        // Fired last, so data() is final for anyone who reacts to it.
        m_done.fire();
    }

    int m_fd;
    qint64 m_cap;
    QByteArray m_data;
    QSocketNotifier *m_notifier = nullptr;
    Trigger m_done;
};

} // namespace

// Taking the child by value keeps the handle alive across the waits below.
QCoro::Task<void> endAfterGrace(std::unique_ptr<ChildProcess> child, std::chrono::milliseconds grace,
                                void (*ignoredTerm)(qint64 pid), std::shared_ptr<Trigger> ended)
{
    ChildProcess *process = child.get();
    if (process->isRunning()) {
        WaitAny wait;
        wait.onSignal(process, &ChildProcess::finished, 0).onTimeout(grace, 1);
        const int outcome = co_await wait;
        // The child is looked at once more, as it may have ended right at the limit; it is then
        // neither reported nor killed.
        if (outcome == 1 && process->isRunning()) {
            if (ignoredTerm)
                ignoredTerm(process->pid());
            process->kill();
            co_await process->exited();
        }
    }
    // Reached whether the child had ended beforehand, ended within the grace period or was killed.
    if (ended)
        ended->fire();
}

QCoro::Task<ProgramRun> runProgram(ChildProcessSpec childSpec, std::chrono::milliseconds timeout, CancelToken token,
                                   qint64 maxBytes)
{
    ProgramRun run;
    if (token.isCancelled()) {
        run.cancelled = true;
        run.error = QStringLiteral("%1 not started: cancelled").arg(childSpec.program);
        co_return run;
    }
    // Overrides whatever the caller's spec says, since the readers below need both pipes.
    childSpec.standardOutput = OutputTarget::Pipe;
    childSpec.standardError = OutputTarget::Pipe;
    ChildProcess child;
    if (!child.start(childSpec)) {
        run.error = child.errorString();
        co_return run;
    }
    // Both pipes are drained side by side; reading one after the other could leave the program
    // stuck on a full second pipe.
    PipeReader out(child.takeStandardOutput(), maxBytes);
    PipeReader err(child.takeStandardError(), maxBytes);

    Trigger exited;
    // Connected before the check below, whose poll may itself emit finished(). Firing twice does
    // no harm.
    QObject::connect(&child, &ChildProcess::finished, &exited, [&exited] { exited.fire(); });
    if (!child.isRunning())
        exited.fire();

    // The outputs end when the program and everything it started close them.
    QTimer deadline;
    // One timer spans all three waits. With a timeout of 1000 ms and an exit after 700, the
    // outputs have 300 ms left to close.
    deadline.setSingleShot(true);
    deadline.start(timeout);
    enum { Progress, TimedOut, Cancelled };
    for (Trigger *step : {&exited, &out.done(), &err.done()}) {
        // The steps may complete in a different order than they are listed; one that fired during
        // an earlier wait is skipped.
        if (step->isFired())
            continue;
        WaitAny wait;
        wait.onTrigger(step, Progress).onSignal(&deadline, &QTimer::timeout, TimedOut).onCancel(token, Cancelled);
        const int outcome = co_await wait;
        if (outcome == TimedOut)
            run.timedOut = true;
        else if (outcome == Cancelled)
            run.cancelled = true;
        if (outcome != Progress)
            break;
    }
    // Just the program is killed, and the outputs are not awaited further, since something it
    // started may hold them open. If the program had already exited, kill() does nothing and the
    // status keeps its real exit code next to timedOut or cancelled.
    if (run.timedOut || run.cancelled) {
        child.kill();
        co_await child.exited();
        run.error = run.cancelled
            ? QStringLiteral("%1 stopped: cancelled").arg(childSpec.program)
            : QStringLiteral("%1 did not finish within %2 ms").arg(childSpec.program).arg(timeout.count());
    }
    run.status = child.exitStatus();
    // After a timeout or cancellation this is what had been read up to then.
    run.output = out.data();
    run.errorOutput = err.data();
    co_return run;
}

QCoro::Task<ProgramRun> runProgram(ChildProcessSpec childSpec, std::chrono::milliseconds timeout, qint64 maxBytes)
{
    return runProgram(std::move(childSpec), timeout, CancelToken(), maxBytes);
}

} // namespace velk
