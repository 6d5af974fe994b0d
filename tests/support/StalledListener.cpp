/*
 * Fills a listener's accept queue with a connection of its own, so that later connects hang. The
 * constructor works in steps and returns at the first failure, which leaves m_stalled false; the
 * destructor closes whichever sockets were opened.
 */
#include "StalledListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velk::test {

StalledListener::StalledListener()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0
        || ::listen(m_listener, 0) != 0)
        return;
    // The bind asked for port 0, and getsockname put the chosen port into the address, which the
    // filler's connect uses again.
    m_port = ntohs(address.sin_port);

    // Take the one queue slot with a connection that is never accepted.
    m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_filler < 0)
        return;
    if (::connect(m_filler, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        return;
    // Writability only says that the connect has ended; SO_ERROR must also be 0 to show that it
    // succeeded.
    pollfd entry{m_filler, POLLOUT, 0};
    int error = -1;
    socklen_t errorLength = sizeof error;
    m_stalled = ::poll(&entry, 1, 5000) == 1 && ::getsockopt(m_filler, SOL_SOCKET, SO_ERROR, &error, &errorLength) == 0
        && error == 0;
}

StalledListener::~StalledListener()
{
    if (m_filler >= 0)
        ::close(m_filler);
    if (m_listener >= 0)
        ::close(m_listener);
}

} // namespace velk::test
