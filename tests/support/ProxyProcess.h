#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <chrono>

namespace velk::test {

// The recording proxy (tests/fixtures/proxy/recording-proxy.js) as a process
// of its own on an ephemeral loopback port: it answers while this process's
// threads are held, as a real proxy does. Stopped when the handle goes.
class ProxyProcess {
public:
    // One request head as the proxy received it.
    struct Request {
        QString method;
        QString target;
        QString head;
    };

    // answer: "403", "404", "407-close", "407-keep", "socks5" or "close" (see
    // the script).
    // With holdAnswers, no answer goes out before that many requests have
    // arrived.
    explicit ProxyProcess(const QString &answer, int holdAnswers = 0);
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess &) = delete;
    ProxyProcess &operator=(const ProxyProcess &) = delete;

    bool isRunning() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    QString errors() const;
    // The requests received so far, in order.
    QList<Request> requests() const;
    // Blocks this thread (no event loop turns) until `count` requests have
    // arrived or the limit has passed; returns whether they arrived.
    bool holdUntilRequests(int count, std::chrono::milliseconds limit) const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace velk::test
