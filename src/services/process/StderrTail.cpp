#include "StderrTail.h"

#include "common/Text.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk {

namespace {

void setCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool containsAny(const QString &upperLine, std::initializer_list<const char *> words)
{
    for (const char *w : words) {
        if (upperLine.contains(QLatin1StringView(w)))
            return true;
    }
    return false;
}

// How many bytes at the end begin a UTF-8 character whose rest is missing.
qsizetype unfinishedTail(const QByteArray &bytes)
{
    for (qsizetype back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const uchar byte = uchar(bytes.at(bytes.size() - back));
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: look further back
        const qsizetype length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

} // namespace

StderrTail::StderrTail() = default;

StderrTail::~StderrTail()
{
    stopDraining();
}

void StderrTail::startDraining(int readFd)
{
    stopDraining();
    if (readFd < 0)
        return;
    setCloseOnExec(readFd);
    std::lock_guard guard(m_lock);
    m_fd = readFd;
}

void StderrTail::stopDraining()
{
    std::lock_guard guard(m_lock);
    if (m_fd < 0)
        return;
    m_kept = readEnd();
    ::close(m_fd);
    m_fd = -1;
}

bool StderrTail::isDraining() const
{
    std::lock_guard guard(m_lock);
    return m_fd >= 0;
}

QString StderrTail::text() const
{
    std::lock_guard guard(m_lock);
    return m_fd >= 0 ? readEnd() : m_kept;
}

QString StderrTail::readEnd() const
{
    struct stat info {};
    if (::fstat(m_fd, &info) != 0 || info.st_size <= 0)
        return QString();
    const qint64 size = info.st_size;
    // A window of the file's end that surely holds the characters, widened
    // while it holds too few (long runs of combining marks): UTF-8 takes at
    // most 4 bytes a code point.
    for (qint64 window = kCapacity * 4 + 4096;; window *= 2) {
        const qint64 start = std::max<qint64>(0, size - window);
        QByteArray bytes(size - start, Qt::Uninitialized);
        qint64 got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::pread(m_fd, bytes.data() + got, size_t(bytes.size() - got), off_t(start + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        bytes.truncate(got);
        // A window that begins inside a character starts at the next one.
        qsizetype from = 0;
        if (start > 0) {
            while (from < bytes.size() && from < 4 && (uchar(bytes.at(from)) & 0xC0) == 0x80)
                ++from;
        }
        // A character still being written waits for its rest.
        bytes.truncate(bytes.size() - unfinishedTail(bytes));
        // Bytes that are not UTF-8 become U+FFFD.
        const QString decoded = QString::fromUtf8(bytes.constData() + from, bytes.size() - from);
        // From the middle of the file, the first character may be cut: it
        // counts only when more than the capacity are there besides it.
        if (start == 0 || text::graphemeCount(decoded) > kCapacity)
            return text::graphemeRight(decoded, kCapacity);
    }
}

QString GatewayProcessStderrTail::fatalSummary(int maxChars) const
{
    const QStringList lines = text::nonEmptyLines(text());
    if (lines.isEmpty())
        return QString();
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (containsAny(it->toUpper(),
                        {"ERROR", "FATAL", "TRACEBACK", "ADDRESS ALREADY", "MODULENOTFOUND", "NO MODULE NAMED"}))
            return text::shorten(*it, maxChars);
    }
    return text::shorten(lines.last(), maxChars);
}

QString ProcessStderrTail::summarize(const QString &input, int maxChars)
{
    const QStringList lines = text::nonEmptyLines(input);
    auto isNoise = [](const QString &upper) {
        return upper.contains(QLatin1StringView(" DEBUG ")) || upper.startsWith(QLatin1StringView("DEBUG "))
            || upper.contains(QLatin1StringView(" INFO ")) || upper.startsWith(QLatin1StringView("INFO "))
            || upper.contains(QLatin1StringView("INSECUREKEYLENGTH")) || upper.contains(QLatin1StringView("HMAC KEY"));
    };
    const QString *lastPlain = nullptr;
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString upper = it->toUpper();
        if (isNoise(upper))
            continue;
        if (containsAny(upper,
                        {"ERROR", "FATAL", "PANIC", "TRACEBACK", "MODULENOTFOUND", "NO MODULE NAMED", "IMPORTERROR",
                         "BIND", "ADDRESS ALREADY", "EXIT CODE"}))
            return text::shorten(*it, maxChars);
        if (!lastPlain)
            lastPlain = &*it;
    }
    return lastPlain ? text::shorten(*lastPlain, maxChars) : QString();
}

} // namespace velk
