#include "StderrTail.h"

#include "common/Text.h"

#include <QStringDecoder>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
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

    int wake[2];
    if (::pipe(wake) != 0) {
        ::close(readFd);
        return;
    }
    setCloseOnExec(wake[0]);
    setCloseOnExec(wake[1]);
    m_wakeRead = wake[0];
    m_wakeWrite = wake[1];

    m_draining = true;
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
    m_draining = false;
}

QString StderrTail::text() const
{
    std::lock_guard guard(m_lock);
    return m_buffer;
}

void StderrTail::drain(int fd, int wakeFd)
{
    // The decoder keeps the bytes of a character that a read cut in two
    // until the rest arrives; bytes that are not UTF-8 become U+FFFD.
    QStringDecoder decoder(QStringDecoder::Utf8);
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
        if (!chunk.isEmpty())
            append(chunk);
    }
    ::close(fd);
    m_draining = false;
}

void StderrTail::append(const QString &chunk)
{
    std::lock_guard guard(m_lock);
    m_buffer.append(chunk);
    if (m_buffer.size() <= kCapacity)
        return; // no more code units than the cap means no more characters
    m_buffer = text::graphemeRight(m_buffer, kCapacity);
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
