#include "LoopbackProxy.h"

#include <QTcpSocket>
#include <QUrl>

#include <memory>

namespace velk::test {

namespace {

constexpr qsizetype kMaxHeadBytes = 64 * 1024;

QByteArray headerValue(const QList<QByteArray> &lines, const QByteArray &name)
{
    for (const QByteArray &line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

bool isHopByHop(const QByteArray &line)
{
    const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
    return name == "proxy-authorization" || name == "proxy-connection" || name == "connection" || name == "keep-alive";
}

// Relays bytes both ways until either side goes; the upstream socket is a
// child of the client's.
void relay(QTcpSocket *client, QTcpSocket *upstream)
{
    QObject::connect(client, &QTcpSocket::readyRead, upstream,
                     [client, upstream] { upstream->write(client->readAll()); });
    QObject::connect(upstream, &QTcpSocket::readyRead, client,
                     [client, upstream] { client->write(upstream->readAll()); });
    QObject::connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
    QObject::connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
}

void answerBadGateway(QTcpSocket *client)
{
    client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    client->disconnectFromHost();
}

} // namespace

LoopbackProxy::LoopbackProxy()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackProxy::accept);
}

LoopbackProxy::LoopbackProxy(Credentials required) : LoopbackProxy()
{
    m_required = std::move(required);
}

LoopbackProxy::~LoopbackProxy()
{
    m_server.close();
}

QString LoopbackProxy::url(const std::optional<Credentials> &credentials) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    if (credentials) {
        url.setUserName(credentials->user);
        url.setPassword(credentials->password);
    }
    return url.toString(QUrl::FullyEncoded);
}

QNetworkProxy LoopbackProxy::proxy(const std::optional<Credentials> &credentials) const
{
    QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port());
    if (credentials) {
        proxy.setUser(credentials->user);
        proxy.setPassword(credentials->password);
    }
    return proxy;
}

QList<QByteArray> LoopbackProxy::tunnelTargets() const
{
    QList<QByteArray> targets;
    for (const Request &request : m_requests) {
        if (request.method == "CONNECT" && request.admitted)
            targets << request.target;
    }
    return targets;
}

void LoopbackProxy::accept()
{
    while (QTcpSocket *client = m_server.nextPendingConnection()) {
        connect(client, &QTcpSocket::readyRead, this, [this, client] { readHead(client); });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
}

void LoopbackProxy::readHead(QTcpSocket *client)
{
    // Until its head is complete, a request waits in the socket's own buffer.
    const QByteArray pending = client->peek(kMaxHeadBytes + 4);
    const qsizetype end = pending.indexOf("\r\n\r\n");
    if (end < 0) {
        if (pending.size() > kMaxHeadBytes)
            client->abort();
        return;
    }
    const QByteArray head = client->read(end + 4).left(end);
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');

    Request request;
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    request.proxyAuthorization = headerValue(lines, "proxy-authorization");
    request.admitted = admits(request.proxyAuthorization);
    m_requests << request;

    if (!request.admitted) {
        refuse(client);
        return;
    }
    // From here on the connection belongs to its tunnel or forwarded request.
    disconnect(client, &QTcpSocket::readyRead, this, nullptr);
    const QByteArray rest = client->readAll();
    if (request.method == "CONNECT")
        tunnel(client, request.target, rest);
    else
        forward(client, head, rest);
}

bool LoopbackProxy::admits(const QByteArray &proxyAuthorization) const
{
    if (!m_required)
        return true;
    const QByteArray expected = "Basic "
        + (m_required->user + QLatin1Char(':') + m_required->password).toUtf8().toBase64();
    return proxyAuthorization == expected;
}

void LoopbackProxy::refuse(QTcpSocket *client)
{
    ++m_refusals;
    const QByteArray page = "<html><body><h1>Proxy Authentication Required</h1></body></html>";
    client->write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"velk-test\"\r\n"
                  "Content-Type: text/html\r\nContent-Length: "
                  + QByteArray::number(page.size()) + "\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"
                  + page);
    disconnect(client, &QTcpSocket::readyRead, this, nullptr);
    client->disconnectFromHost();
}

void LoopbackProxy::tunnel(QTcpSocket *client, const QByteArray &target, QByteArray rest)
{
    auto *upstream = new QTcpSocket(client);
    connect(upstream, &QTcpSocket::connected, client, [client, upstream, rest] {
        client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        if (!rest.isEmpty())
            upstream->write(rest);
        relay(client, upstream);
        if (client->bytesAvailable() > 0)
            upstream->write(client->readAll());
    });
    connect(upstream, &QTcpSocket::errorOccurred, client, [client, upstream] {
        if (upstream->state() != QAbstractSocket::ConnectedState)
            answerBadGateway(client);
    });
    upstream->connectToHost(QHostAddress::LocalHost, quint16(target.mid(target.lastIndexOf(':') + 1).toUInt()));
}

void LoopbackProxy::forward(QTcpSocket *client, const QByteArray &head, QByteArray rest)
{
    QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
    const QUrl target(QString::fromLatin1(requestLine.value(1)));
    if (!target.isValid() || target.port() <= 0) {
        answerBadGateway(client);
        return;
    }
    QByteArray originForm = target.path(QUrl::FullyEncoded).toLatin1();
    if (originForm.isEmpty())
        originForm = "/";
    if (target.hasQuery())
        originForm += '?' + target.query(QUrl::FullyEncoded).toLatin1();
    QByteArray request = requestLine.value(0) + ' ' + originForm + ' ' + requestLine.value(2) + "\r\n";
    for (const QByteArray &line : lines) {
        if (!isHopByHop(line))
            request += line.trimmed() + "\r\n";
    }
    request += "Connection: close\r\n\r\n" + rest;

    auto *upstream = new QTcpSocket(client);
    // The reply goes back marked as the connection's last, so the client
    // opens a new connection for its next request.
    auto replyHead = std::make_shared<QByteArray>();
    auto headDone = std::make_shared<bool>(false);
    connect(upstream, &QTcpSocket::connected, client, [client, upstream, request] {
        upstream->write(request);
        QObject::connect(client, &QTcpSocket::readyRead, upstream,
                         [client, upstream] { upstream->write(client->readAll()); });
        QObject::connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
    });
    connect(upstream, &QTcpSocket::readyRead, client, [client, upstream, replyHead, headDone] {
        if (*headDone) {
            client->write(upstream->readAll());
            return;
        }
        *replyHead += upstream->readAll();
        const qsizetype end = replyHead->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        QList<QByteArray> replyLines = replyHead->left(end).split('\n');
        QByteArray rewritten = replyLines.takeFirst().trimmed() + "\r\n";
        for (const QByteArray &line : replyLines) {
            if (!isHopByHop(line))
                rewritten += line.trimmed() + "\r\n";
        }
        rewritten += "Connection: close\r\nProxy-Connection: close\r\n\r\n" + replyHead->mid(end + 4);
        *headDone = true;
        replyHead->clear();
        client->write(rewritten);
    });
    connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
    connect(upstream, &QTcpSocket::errorOccurred, client, [client, upstream] {
        if (upstream->state() != QAbstractSocket::ConnectedState && upstream->state() != QAbstractSocket::ClosingState)
            answerBadGateway(client);
    });
    upstream->connectToHost(QHostAddress::LocalHost, quint16(target.port()));
}

SystemProxyScope::SystemProxyScope(const QString &proxyUrl)
    : SystemProxyScope(ProxyEnvironment::Variables{
        {QStringLiteral("http_proxy"), proxyUrl},
        {QStringLiteral("https_proxy"), proxyUrl},
        {QStringLiteral("all_proxy"), proxyUrl},
        {QStringLiteral("HTTP_PROXY"), proxyUrl},
        {QStringLiteral("HTTPS_PROXY"), proxyUrl},
        {QStringLiteral("ALL_PROXY"), proxyUrl},
    })
{
}

SystemProxyScope::SystemProxyScope(const ProxyEnvironment::Variables &variables)
    : m_saved(installProxyEnvironment(ProxyEnvironment(variables)))
{
}

SystemProxyScope::~SystemProxyScope()
{
    installProxyEnvironment(m_saved);
}

} // namespace velk::test
