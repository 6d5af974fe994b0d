#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class QThread;

namespace velk {

// The last 16384 characters (user-perceived characters) of what a child
// process wrote to its standard error, read from one of two places:
// - its log file (ServiceLog), through a descriptor of the tail's own, so it
//   reads its own child's text also once a later launch has put a new file
//   in place. Each look reads the file's end as it is then; once stopped,
//   the tail keeps the text it saw last.
// - a pipe, where no log file could be made: a reader thread of low priority
//   drains it into memory until end of input, so a chatty child never blocks
//   on a full pipe and the GUI thread never blocks on the child.
// Either way a look costs a bounded stretch of the text's end, whatever it
// holds (a run of combining marks is one character however long it is).
// One tail per started child; the text stays readable after the child exits
// or the tail is stopped.
class StderrTail {
public:
    static constexpr qsizetype kCapacity = 16384;
    // The most of the text's end a look reads from the file (bytes) or a
    // pipe's reader keeps (UTF-16 code units).
    static constexpr qsizetype kMaxReadBytes = 256 * 1024;

    StderrTail();
    virtual ~StderrTail();
    StderrTail(const StderrTail &) = delete;
    StderrTail &operator=(const StderrTail &) = delete;

    // Starts reading `readFd`: the log file, open for reading, or the reading
    // end of the child's stderr pipe. The tail owns the descriptor from now
    // on. A tail that is draining stops first.
    void startDraining(int readFd);
    // Stops reading and closes the descriptor; the text is kept (for a file,
    // as it is at this moment).
    void stopDraining();
    // A file: from startDraining() until stopDraining(). A pipe: until end of
    // input or stopDraining().
    bool isDraining() const;
    // Whether the tail reads a pipe: while it is still draining, what the
    // child wrote last may not have reached text() yet.
    bool readsPipe() const { return m_readsPipe; }

    // The last characters of the text (of the text kept, once stopped).
    QString text() const;

private:
    // The last kCapacity characters the file holds now, from at most its
    // last kMaxReadBytes bytes.
    QString readEnd() const;
    void drain(int fd, int wakeFd);

    mutable std::mutex m_lock; // guards m_kept and m_fd
    QString m_kept;
    // The log file, while the tail follows it.
    int m_fd = -1;

    // A pipe's reader. Touched only by the thread that starts and stops the
    // tail, except m_pipeOpen.
    bool m_readsPipe = false;
    std::atomic<bool> m_pipeOpen{false};
    std::unique_ptr<QThread> m_reader;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
};

// The gateway's stderr tail.
class GatewayProcessStderrTail final : public StderrTail {
public:
    // The last line that names an error, a fatal error, a traceback, a busy
    // address or a missing module, else the last line; at most maxChars
    // characters (cut with "…"), its secrets hidden before the cut as
    // summarize() hides them; empty for an empty tail.
    QString fatalSummary(int maxChars) const;
};

// The stderr tail of the SFU server and the voice agent.
class ProcessStderrTail final : public StderrTail {
public:
    // The last line of the text that is not INFO/DEBUG noise and names a
    // failure (error, fatal, panic, traceback, import or bind problems, an
    // exit code), else the last line that is not noise; at most maxChars
    // characters (cut with "…"), its proxy passwords and other secrets
    // hidden before the cut (redactHeldSecrets()); empty when there is no
    // such line.
    static QString summarize(const QString &text, int maxChars);
};

} // namespace velk
