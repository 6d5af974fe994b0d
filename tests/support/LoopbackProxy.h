#pragma once

#include "common/ProxyEnvironment.h"

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <optional>

class QTcpSocket;

namespace velk::test {

// An HTTP proxy on an ephemeral loopback port, inside the test process. It
// tunnels CONNECT and forwards plain requests (absolute-form targets), each
// to the named port on 127.0.0.1 whatever host the request names, so
// addresses with made-up host names reach loopback servers through it.
// Told to, it demands Basic credentials, as a corporate proxy does: a
// request without them, or with other ones, is answered 407 with a
// Proxy-Authenticate challenge and a short page, and the connection stays
// open for the next try.
class LoopbackProxy : public QObject {
    Q_OBJECT
public:
    struct Credentials {
        QString user;
        QString password;
    };
    // One request head as it arrived.
    struct Request {
        QByteArray method;
        QByteArray target;
        // The Proxy-Authorization header as sent; empty when there was none.
        QByteArray proxyAuthorization;
        // Let through: no credentials were demanded, or these were right.
        bool admitted = false;
    };

    // A proxy that lets everything through.
    LoopbackProxy();
    // A proxy that demands these credentials.
    explicit LoopbackProxy(Credentials required);
    ~LoopbackProxy() override;
    LoopbackProxy(const LoopbackProxy &) = delete;
    LoopbackProxy &operator=(const LoopbackProxy &) = delete;

    quint16 port() const { return m_server.serverPort(); }
    // "http://127.0.0.1:PORT", with the credentials as user information
    // (percent-encoded) when given: the form of an http_proxy setting.
    QString url(const std::optional<Credentials> &credentials = std::nullopt) const;
    // The proxy as Qt names one, with the credentials when given.
    QNetworkProxy proxy(const std::optional<Credentials> &credentials = std::nullopt) const;

    QList<Request> requests() const { return m_requests; }
    // The targets of the CONNECT requests that were let through.
    QList<QByteArray> tunnelTargets() const;
    // How many requests were answered 407.
    int refusals() const { return m_refusals; }

private:
    void accept();
    void readHead(QTcpSocket *client);
    bool admits(const QByteArray &proxyAuthorization) const;
    void refuse(QTcpSocket *client);
    void tunnel(QTcpSocket *client, const QByteArray &target, QByteArray rest);
    void forward(QTcpSocket *client, const QByteArray &head, QByteArray rest);

    QTcpServer m_server;
    std::optional<Credentials> m_required;
    QList<Request> m_requests;
    int m_refusals = 0;
};

// Plays an app started with proxy variables, for its lifetime: hands them to
// the app's proxy resolver (and to the children started meanwhile) as if
// they had been captured at launch, then puts back what was there before.
// The process environment is left as it is.
class SystemProxyScope {
public:
    // http_proxy, https_proxy and all_proxy, in both letter cases, naming
    // the proxy address; no no_proxy.
    explicit SystemProxyScope(const QString &proxyUrl);
    // Exactly these variables.
    explicit SystemProxyScope(const ProxyEnvironment::Variables &variables);
    ~SystemProxyScope();
    SystemProxyScope(const SystemProxyScope &) = delete;
    SystemProxyScope &operator=(const SystemProxyScope &) = delete;

private:
    std::optional<ProxyEnvironment> m_saved;
};

} // namespace velk::test
