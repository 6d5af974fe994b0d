#include "TcpReach.h"

#include "OffThread.h"

#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace velk {

namespace tcpreach {

namespace {

using Clock = std::chrono::steady_clock;

// A poll slice: how long the worker waits before looking at the cancel flag again.
constexpr std::chrono::milliseconds kPollSlice{100};

// Closes its descriptor when it goes out of scope.
class SocketHandle {
public:
    explicit SocketHandle(int fd) : m_fd(fd) {}
    ~SocketHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SocketHandle(const SocketHandle &) = delete;
    SocketHandle &operator=(const SocketHandle &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

struct AddressList {
    addrinfo *head = nullptr;
    ~AddressList()
    {
        if (head)
            ::freeaddrinfo(head);
    }
};

} // namespace

int connectWithDeadline(int fd, const Address &address, std::chrono::milliseconds timeout,
                        const std::atomic<bool> &cancelled)
{
    const auto deadline = Clock::now() + timeout;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&address.storage), address.length);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;

    for (;;) {
        if (cancelled.load())
            return ECANCELED;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return ETIMEDOUT;
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, int(std::min(left, kPollSlice).count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (ready == 0)
            continue;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return errno;
        return error;
    }
}

std::vector<Address> numericIPv4(const QString &host, int port)
{
    if (port < 0 || port > 65535)
        return {};
    Address address;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(quint16(port));
    if (::inet_pton(AF_INET, host.toLatin1().constData(), &v4->sin_addr) != 1 || host.contains(QChar(0)))
        return {};
    address.length = sizeof(sockaddr_in);
    address.family = AF_INET;
    return {address};
}

TcpReachOutcome connectEach(const std::vector<Address> &addresses, std::chrono::milliseconds timeout,
                            const std::atomic<bool> &cancelled)
{
    TcpReachOutcome outcome;
    outcome.kind = TcpReachOutcome::Kind::ConnectFailed;
    for (const Address &address : addresses) {
        if (cancelled.load())
            break;
        SocketHandle socket(
            ::socket(address.family, address.socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol));
        if (socket.fd() < 0)
            continue; // the last error stays as it was
        ++outcome.attempts;
        const int error = connectWithDeadline(socket.fd(), address, timeout, cancelled);
        if (error == 0) {
            outcome.kind = TcpReachOutcome::Kind::Connected;
            outcome.lastErrno = 0;
            return outcome;
        }
        outcome.lastErrno = error;
    }
    return outcome;
}

TcpReachOutcome reachBlocking(const TcpReachRequest &request, const std::atomic<bool> &cancelled)
{
    if (request.lookup == TcpLookup::NumericIPv4)
        return connectEach(numericIPv4(request.host, request.port), request.timeout, cancelled);

    TcpReachOutcome failed;
    failed.kind = TcpReachOutcome::Kind::LookupFailed;
    const QByteArray host = request.host.toUtf8();
    if (host.contains('\0')) {
        failed.lookupCode = EAI_NONAME;
        return failed;
    }
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    AddressList list;
    const int code = ::getaddrinfo(host.constData(), QByteArray::number(request.port).constData(), &hints, &list.head);
    if (code != 0 || !list.head) {
        failed.lookupCode = code;
        return failed;
    }

    std::vector<Address> addresses;
    for (const addrinfo *entry = list.head; entry; entry = entry->ai_next) {
        if (!entry->ai_addr || entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        address.family = entry->ai_family;
        address.socketType = entry->ai_socktype;
        address.protocol = entry->ai_protocol;
        addresses.push_back(address);
    }
    return connectEach(addresses, request.timeout, cancelled);
}

} // namespace tcpreach

namespace {

// Blocking reachability work gets a pool of its own, so a slow resolver can
// never hold up Qt's global pool.
QThreadPool &reachPool()
{
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setMaxThreadCount(8);
        return true;
    }();
    (void)configured;
    return pool;
}

} // namespace

QCoro::Task<TcpReachOutcome> tcpReach(TcpReachRequest request, CancelToken token)
{
    std::function<TcpReachOutcome(const std::atomic<bool> &)> reach = [request](const std::atomic<bool> &cancelled) {
        return tcpreach::reachBlocking(request, cancelled);
    };
    co_return co_await runOffThread(reachPool(), std::move(reach), std::move(token));
}

} // namespace velk
