#pragma once

#include "Cancellation.h"

#include <QString>

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <vector>

#include <sys/socket.h>

namespace velk {

// How the host text of a reachability request becomes addresses.
enum class TcpLookup {
    // The system resolver: only address families configured on this host,
    // any family, stream sockets over TCP; every address it returns is tried
    // in its order.
    Resolver,
    // Dotted IPv4 text only, never a name lookup.
    NumericIPv4,
};

struct TcpReachRequest {
    QString host;
    int port = 0;
    TcpLookup lookup = TcpLookup::Resolver;
    // The bound of each connect attempt.
    std::chrono::milliseconds timeout{3000};
};

// How one reachability attempt ended. Nothing is sent over a connection that
// is made; it is closed at once.
struct TcpReachOutcome {
    enum class Kind {
        Connected,
        // The resolver failed (lookupCode is its return code) or returned no
        // address (lookupCode 0).
        LookupFailed,
        // Every address was tried and none accepted; lastErrno is the error
        // of the last failed connect, or 0 when no socket could be made or
        // the host was not a usable address.
        ConnectFailed,
    };
    Kind kind = Kind::ConnectFailed;
    int lookupCode = 0;
    int lastErrno = 0;
    // Connects started, successful or not.
    int attempts = 0;

    bool connected() const { return kind == Kind::Connected; }
};

// Tries to open a TCP connection to the request's host and port. The name
// lookup and the connects run on a worker thread (non-blocking sockets polled
// against each attempt's deadline); the caller is resumed on its own thread.
// Never fails except by cancellation: a cancelled token ends the wait at once
// with CancelledError, and the worker gives up at its next poll.
QCoro::Task<TcpReachOutcome> tcpReach(TcpReachRequest request, CancelToken token = {});

// The blocking steps of tcpReach, as its worker thread runs them. Exposed so
// tests can feed address lists a resolver would not give on this machine.
namespace tcpreach {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = 0;
    int socketType = SOCK_STREAM;
    int protocol = 0;
};

// Connects a non-blocking socket to one address. Returns 0 once connected,
// else the errno of the failure (ETIMEDOUT when the deadline passed first,
// ECANCELED when `cancelled` was set while waiting).
int connectWithDeadline(int fd, const Address &address, std::chrono::milliseconds timeout,
                        const std::atomic<bool> &cancelled);

// The address of dotted IPv4 text, or none when the text is not one or the
// port is outside 0 to 65535.
std::vector<Address> numericIPv4(const QString &host, int port);

// Tries each address in order with a fresh socket and gives the outcome of
// the walk: connected at the first success, else the last connect error.
TcpReachOutcome connectEach(const std::vector<Address> &addresses, std::chrono::milliseconds timeout,
                            const std::atomic<bool> &cancelled);

// The whole blocking attempt: lookup as the request says, then connectEach.
TcpReachOutcome reachBlocking(const TcpReachRequest &request, const std::atomic<bool> &cancelled);

} // namespace tcpreach

} // namespace velk
