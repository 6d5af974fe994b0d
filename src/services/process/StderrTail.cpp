#include "StderrTail.h"

#include "common/Redact.h"
#include "common/Text.h"

#include <QStringDecoder>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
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
    struct stat info {};
    m_readsPipe = ::fstat(readFd, &info) == 0 && S_ISFIFO(info.st_mode);
    if (!m_readsPipe) {
        std::lock_guard guard(m_lock);
        m_fd = readFd;
        return;
    }

    int wake[2];
    if (::pipe(wake) != 0) {
        ::close(readFd);
        return;
    }
    setCloseOnExec(wake[0]);
    setCloseOnExec(wake[1]);
    m_wakeRead = wake[0];
    m_wakeWrite = wake[1];
    m_pipeOpen = true;
    const int wakeFd = m_wakeRead;
    m_reader.reset(QThread::create([this, readFd, wakeFd] { drain(readFd, wakeFd); }));
    m_reader->setObjectName(QStringLiteral("stderr-tail"));
    m_reader->start(QThread::LowPriority);
}

void StderrTail::stopDraining()
{
    if (m_reader) {
        // Wake the reader out of its poll; it closes the pipe and returns.
        const char byte = 0;
        while (::write(m_wakeWrite, &byte, 1) < 0 && errno == EINTR) {}
        m_reader->wait();
        m_reader.reset();
    }
    if (m_wakeRead >= 0)
        ::close(m_wakeRead);
    if (m_wakeWrite >= 0)
        ::close(m_wakeWrite);
    m_wakeRead = m_wakeWrite = -1;
    m_pipeOpen = false;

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
    return m_fd >= 0 || m_pipeOpen;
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
    // A window of the file's end that surely holds the characters when they
    // are at most 4 bytes each, widened while it holds too few (long runs of
    // combining marks), up to kMaxReadBytes.
    for (qint64 window = kCapacity * 4 + 4096;; window = std::min<qint64>(window * 2, kMaxReadBytes)) {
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
        // counts only when more than the capacity are there besides it. The
        // widest window is taken as it is.
        if (start == 0 || window >= kMaxReadBytes || text::graphemeCount(decoded) > kCapacity)
            return text::graphemeRight(decoded, kCapacity);
    }
}

void StderrTail::drain(int fd, int wakeFd)
{
    // The decoder keeps the bytes of a character that a read cut in two
    // until the rest arrives; bytes that are not UTF-8 become U+FFFD.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString kept;
    char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL))
            break;
        if (fds[0].revents == 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (n == 0)
            break; // end of input: the child closed stderr or exited
        const QString chunk = decoder.decode(QByteArrayView(buffer, n));
        if (chunk.isEmpty())
            continue;
        kept.append(chunk);
        // No more code units than the capacity means no more characters.
        if (kept.size() > kCapacity) {
            if (kept.size() > kMaxReadBytes) {
                qsizetype cut = kept.size() - kMaxReadBytes;
                if (kept.at(cut).isLowSurrogate())
                    ++cut;
                kept.remove(0, cut);
            }
            kept = text::graphemeRight(kept, kCapacity);
        }
        std::lock_guard guard(m_lock);
        m_kept = kept;
    }
    ::close(fd);
    m_pipeOpen = false;
}

QString GatewayProcessStderrTail::fatalSummary(int maxChars) const
{
    const QStringList lines = text::nonEmptyLines(text());
    if (lines.isEmpty())
        return QString();
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (containsAny(it->toUpper(),
                        {"ERROR", "FATAL", "TRACEBACK", "ADDRESS ALREADY", "MODULENOTFOUND", "NO MODULE NAMED"}))
            return text::shorten(redactHeldSecrets(*it), maxChars);
    }
    return text::shorten(redactHeldSecrets(lines.last()), maxChars);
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
            return text::shorten(redactHeldSecrets(*it), maxChars);
        if (!lastPlain)
            lastPlain = &*it;
    }
    return lastPlain ? text::shorten(redactHeldSecrets(*lastPlain), maxChars) : QString();
}

} // namespace velk
