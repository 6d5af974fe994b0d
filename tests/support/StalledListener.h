#pragma once

#include <QtGlobal>

namespace velk::test {

// A loopback port where a TCP connect never completes: a listener with a
// backlog of zero whose one accept-queue slot is taken by a client it never
// accepts. Linux then drops further connection requests, so a new connect
// stays in progress until the client gives up. This stands in for an
// unreachable host without leaving loopback.
class StalledListener {
public:
    StalledListener();
    ~StalledListener();
    StalledListener(const StalledListener &) = delete;
    StalledListener &operator=(const StalledListener &) = delete;

    // Whether the listener is set up and its queue is full.
    bool isStalled() const { return m_stalled; }
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    int m_filler = -1;
    quint16 m_port = 0;
    bool m_stalled = false;
};

} // namespace velk::test
