#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class QThread;

namespace velk {

// Keeps the last 16384 characters (user-perceived characters) that a child
// process writes to its standard error. A reader thread of low priority
// drains the pipe, so a chatty child never blocks on a full pipe and the GUI
// thread never blocks on the child. One tail per started child; the text stays
// readable after the child exits or the tail is stopped.
class StderrTail {
public:
    static constexpr qsizetype kCapacity = 16384;

    StderrTail();
    virtual ~StderrTail();
    StderrTail(const StderrTail &) = delete;
    StderrTail &operator=(const StderrTail &) = delete;

    // Starts reading the reading end of the child's stderr pipe; the tail
    // owns the descriptor from now on and closes it at end of input or on
    // stop. A tail that is draining stops first.
    void startDraining(int readFd);
    // Stops reading and closes the descriptor; the text is kept.
    void stopDraining();
    // True until end of input or stopDraining().
    bool isDraining() const { return m_draining.load(); }

    // A copy of the text read so far.
    QString text() const;

private:
    void drain(int fd, int wakeFd);
    void append(const QString &chunk);

    mutable std::mutex m_lock; // guards m_buffer
    QString m_buffer;
    std::atomic<bool> m_draining{false};
    // Touched only by the thread that starts and stops the tail.
    std::unique_ptr<QThread> m_reader;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
};

// The gateway's stderr tail.
class GatewayProcessStderrTail final : public StderrTail {
public:
    // The last line that names an error, a fatal error, a traceback, a busy
    // address or a missing module, else the last line; at most maxChars
    // characters (cut with "…"); empty for an empty tail.
    QString fatalSummary(int maxChars) const;
};

// The stderr tail of the SFU server and the voice agent.
class ProcessStderrTail final : public StderrTail {
public:
    // The last line of the text that is not INFO/DEBUG noise and names a
    // failure (error, fatal, panic, traceback, import or bind problems, an
    // exit code), else the last line that is not noise; at most maxChars
    // characters (cut with "…"); empty when there is no such line.
    static QString summarize(const QString &text, int maxChars);
};

} // namespace velk
