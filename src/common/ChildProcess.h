#pragma once

#include "Cancellation.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace velk {

// Where a child's standard output or standard error goes.
enum class OutputTarget {
    Null,    // the null device
    Inherit, // this process's own stream
    Pipe,    // a new pipe; the reading end is handed to the caller
    File,    // ChildProcessSpec::outputFile, a descriptor open for writing
};

// What to run: a program with an argument list, run directly (never through
// a shell).
struct ChildProcessSpec {
    // An absolute path, or a bare name looked up on this process's PATH.
    QString program;
    QStringList arguments;
    // Empty: this process's working directory.
    QString workingDirectory;
    // Set on top of this process's environment, replacing inherited values.
    QList<std::pair<QString, QString>> environment;
    OutputTarget standardOutput = OutputTarget::Null;
    OutputTarget standardError = OutputTarget::Null;
    // For OutputTarget::File: where the child writes (a file, so a write never
    // fails because this process has gone). The caller keeps and closes it.
    int outputFile = -1;
    // Start the child as the leader of a new process group, so killGroup()
    // also reaches what it starts in turn.
    bool ownProcessGroup = false;
};

// How a child ended.
struct ExitStatus {
    // True for a normal exit with a code, false for death by a signal.
    bool exited = false;
    int code = 0;
    int signal = 0;

    bool success() const { return exited && code == 0; }
    // "exit code 3" or "killed by signal 9".
    QString describe() const;
};

// One started child process. Standard input is the null device. The
// handle watches for the child's exit and reaps it; it never ends the child
// on its own: destroying the handle leaves the child running, and a
// process-wide watcher reaps it once it exits. Lives on the GUI thread.
class ChildProcess final : public QObject {
    Q_OBJECT
public:
    explicit ChildProcess(QObject *parent = nullptr);
    ~ChildProcess() override;

    // Starts the program; false (with errorString()) when it could not be
    // started: not found, not executable, a bad working directory. A handle
    // starts one child at most.
    bool start(const ChildProcessSpec &childSpec);
    QString errorString() const { return m_error; }

    qint64 pid() const { return m_pid; }
    // Whether the child was started and has not exited yet.
    bool isRunning();
    std::optional<ExitStatus> exitStatus() const { return m_status; }

    // The reading ends of piped output; the caller owns the descriptor from
    // then on (-1 when there is none or it was taken already).
    int takeStandardOutput() { return std::exchange(m_stdoutFd, -1); }
    int takeStandardError() { return std::exchange(m_stderrFd, -1); }

    // Asks the child to end (SIGTERM) / ends it (SIGKILL); nothing once it exited.
    void terminate();
    void kill();
    // Ends (SIGKILL) the child's whole process group; only for a child
    // started with ownProcessGroup, and only while it has not been reaped.
    void killGroup();

    // Resumes once the child has exited (at once when it has already).
    QCoro::Task<ExitStatus> exited();

    // The program's absolute path: a path with a slash as given, a bare
    // name looked up on PATH; empty when not found.
    static QString resolveProgram(const QString &program);

signals:
    void finished(const velk::ExitStatus &status);

private:
    class Watch;
    void onExited(const ExitStatus &status);
    void signal(int signalNumber);

    qint64 m_pid = 0;
    bool m_groupLeader = false;
    QString m_error;
    std::optional<ExitStatus> m_status;
    int m_stdoutFd = -1;
    int m_stderrFd = -1;
    Watch *m_watch = nullptr;
};

// Ends a child that was asked to end (terminate()): waits up to `grace` for
// it to exit, and kills (SIGKILL) and awaits one that is still running then,
// telling `ignoredTerm` (may be null) first so the caller can log it.
// `ended` (may be null) fires once the child is gone. Holds the child until
// then; started through the owner of unawaited work, the kill still comes
// when whoever waited for it gave up.
QCoro::Task<void> endAfterGrace(std::unique_ptr<ChildProcess> child, std::chrono::milliseconds grace,
                                void (*ignoredTerm)(qint64 pid) = nullptr, std::shared_ptr<Trigger> ended = nullptr);

// What a short auxiliary program did.
struct ProgramRun {
    // Why it could not be started or did not finish; empty when it exited in time.
    QString error;
    bool timedOut = false;
    // The caller's token was cancelled: the program was not started, or was killed.
    bool cancelled = false;
    std::optional<ExitStatus> status;
    QByteArray output;      // standard output, at most the cap
    QByteArray errorOutput; // standard error, at most the cap
};

// Runs a short program with both outputs captured (at most maxBytes each)
// and waits for it, without blocking the event loop. A program still
// running at the deadline, or when the token is cancelled, is killed
// (SIGKILL) at once and awaited; with the token cancelled already, nothing
// is started.
QCoro::Task<ProgramRun> runProgram(ChildProcessSpec childSpec, std::chrono::milliseconds timeout, CancelToken token,
                                   qint64 maxBytes = 1024 * 1024);
// The same for a caller that cannot be cancelled.
QCoro::Task<ProgramRun> runProgram(ChildProcessSpec childSpec, std::chrono::milliseconds timeout,
                                   qint64 maxBytes = 1024 * 1024);

} // namespace velk
