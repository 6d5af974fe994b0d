#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>

namespace velk::test {

class TlsFixture;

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

    // How the proxy answers (see the script for each).
    struct Options {
        // "403", "404", "502", "407-close", "407-keep", "socks5", "close", "hang-up",
        // "socks5-hang-up", "tunnel" or "socks5-tunnel".
        QString answer = QStringLiteral("403");
        // No answer goes out before that many requests have arrived.
        int holdAnswers = 0;
        // Tunnels lead to the proxy's own TLS server (HTTP/2 and HTTP/1.1)
        // presenting this certificate and key (PEM files), or else to this
        // port on 127.0.0.1.
        QString originCertificate;
        QString originKey;
        quint16 tunnelTo = 0;
        // Quirks of working proxies, in ms and connections (0: none).
        int connectDelayMs = 0;
        int idleLimitMs = 0;
        int maxConnections = 0;
        // Faults and quirks of the proxy's own TLS server (with
        // originCertificate): each tunnel is closed by the proxy once that
        // server has finished its TLS handshake; the server speaks HTTP/1.1
        // only; every answer carries that many more headers of 10 bytes.
        bool dropAfterHandshake = false;
        bool originHttp1Only = false;
        int originHeaderFlood = 0;
    };

    // answer: as in Options.
    // With holdAnswers, no answer goes out before that many requests have
    // arrived.
    explicit ProxyProcess(const QString &answer, int holdAnswers = 0);
    explicit ProxyProcess(const Options &options);
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess &) = delete;
    ProxyProcess &operator=(const ProxyProcess &) = delete;

    bool isRunning() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    QString errors() const;
    // The requests received so far, in order (with the TLS server's
    // requests as {"RECEIVED", path, "METHOD PROTOCOL[ with Authorization]"}
    // as they arrive and its answers as {"ORIGIN", path, "PROTOCOL sent N
    // complete|cut"}).
    QList<Request> requests() const;
    // What the TLS server received, as "PATH: METHOD PROTOCOL[ with
    // Authorization]" in the order it came.
    QStringList receivedByTheOrigin() const;
    // The TLS server's account of its answer to `path` ("PROTOCOL sent N
    // complete|cut"), once it has one; empty before.
    QString originAnswer(const QString &path) const;
    // Blocks this thread (no event loop turns) until `count` requests have
    // arrived or the limit has passed; returns whether they arrived.
    bool holdUntilRequests(int count, std::chrono::milliseconds limit) const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// A proxy that tunnels every request (answer "tunnel" or "socks5-tunnel")
// to a TLS server of its own that stands for every outside host, speaks
// HTTP/2 and HTTP/1.1 and presents the fixture's certificate.
ProxyProcess::Options tunnellingTo(const TlsFixture &tls, const char *answer);

} // namespace velk::test
