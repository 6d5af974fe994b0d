#pragma once

#include <QString>

#include <memory>
#include <mutex>

namespace velk {

// The last 16384 characters (user-perceived characters) of what a child
// process wrote to its log file (ServiceLog: its standard output and error).
// The tail reads the file through a descriptor of its own, so it reads its
// own child's output also once a later launch has put a new file in place.
// While it follows the file, each look reads the file's end as it is then;
// once stopped, it keeps the text it saw last. One tail per started child.
class StderrTail {
public:
    static constexpr qsizetype kCapacity = 16384;

    StderrTail();
    virtual ~StderrTail();
    StderrTail(const StderrTail &) = delete;
    StderrTail &operator=(const StderrTail &) = delete;

    // Starts following the log file through `readFd`, open for reading on it;
    // the tail owns the descriptor from now on. A tail that follows a file
    // stops first.
    void startDraining(int readFd);
    // Takes the text as it is now and closes the descriptor; the text is kept.
    void stopDraining();
    // True from startDraining() until stopDraining().
    bool isDraining() const;

    // The last characters of the file (of the text kept, once stopped).
    QString text() const;

private:
    // The last kCapacity characters the file holds now.
    QString readEnd() const;

    mutable std::mutex m_lock; // guards both
    QString m_kept;
    int m_fd = -1;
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
