#include "ProxyEnvironment.h"

#include "Http.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QRegularExpression>

#include <cstdlib>
#include <mutex>

namespace velk {

namespace {

constexpr int kDefaultProxyPort = 1080;

std::mutex &storeLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<ProxyEnvironment> &store()
{
    static std::optional<ProxyEnvironment> captured;
    return captured;
}

// A proxy named as a URL (or as host:port, taken as http://).
QNetworkProxy parseProxy(const QString &text)
{
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed.contains(QLatin1String("://")) ? trimmed : QStringLiteral("http://") + trimmed);
    if (!url.isValid() || url.host().isEmpty())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    const QString scheme = url.scheme().toLower();
    QNetworkProxy::ProxyType type = QNetworkProxy::NoProxy;
    if (scheme == QLatin1String("http"))
        type = QNetworkProxy::HttpProxy;
    else if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h"))
        type = QNetworkProxy::Socks5Proxy;
    if (type == QNetworkProxy::NoProxy)
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return QNetworkProxy(type, url.host(), quint16(url.port(kDefaultProxyPort)), url.userName(), url.password());
}

// A host as no_proxy compares it: lower case, without the brackets of an
// IPv6 address and without a trailing dot.
QString normalisedHost(QString host)
{
    host = host.toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host;
}

bool entryMatchesAddress(QString entry, const QHostAddress &address)
{
    entry.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    if (entry.contains(QLatin1Char('/'))) {
        const auto subnet = QHostAddress::parseSubnet(entry);
        return subnet.second >= 0 && !subnet.first.isNull() && address.isInSubnet(subnet);
    }
    const QHostAddress other(entry);
    return !other.isNull() && other.isEqual(address, QHostAddress::StrictConversion);
}

bool entryMatchesName(QString entry, const QString &host)
{
    while (entry.startsWith(QLatin1Char('.')))
        entry.remove(0, 1);
    while (entry.endsWith(QLatin1Char('.')))
        entry.chop(1);
    if (entry.isEmpty())
        return false;
    return host == entry || host.endsWith(QLatin1Char('.') + entry);
}

// The desktop's proxy for the address, as Qt reads the platform's settings.
QNetworkProxy desktopProxyFor(const QUrl &url)
{
    for (const QNetworkProxy &proxy : QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url))) {
        if (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::Socks5Proxy
            || proxy.type() == QNetworkProxy::NoProxy)
            return proxy;
    }
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

// ws:// and wss:// as the HTTP requests of their upgrade.
QUrl asHttp(QUrl url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("ws"))
        url.setScheme(QStringLiteral("http"));
    else if (scheme == QLatin1String("wss"))
        url.setScheme(QStringLiteral("https"));
    return url;
}

} // namespace

const QStringList &ProxyEnvironment::names()
{
    static const QStringList names{
        QStringLiteral("http_proxy"), QStringLiteral("https_proxy"), QStringLiteral("all_proxy"),
        QStringLiteral("no_proxy"),   QStringLiteral("HTTP_PROXY"),  QStringLiteral("HTTPS_PROXY"),
        QStringLiteral("ALL_PROXY"),  QStringLiteral("NO_PROXY"),
    };
    return names;
}

bool ProxyEnvironment::isProxyVariable(const QString &name)
{
    return names().contains(name);
}

ProxyEnvironment::ProxyEnvironment(const Variables &variables)
{
    for (const QString &name : names()) {
        for (const auto &[key, value] : variables) {
            if (key == name) {
                m_variables.append({key, value});
                break;
            }
        }
    }
}

ProxyEnvironment ProxyEnvironment::fromProcess()
{
    Variables variables;
    for (const QString &name : names()) {
        const QByteArray key = name.toLatin1();
        if (qEnvironmentVariableIsSet(key.constData()))
            variables.append({name, qEnvironmentVariable(key.constData())});
    }
    return ProxyEnvironment(variables);
}

QString ProxyEnvironment::value(const QString &lowerName) const
{
    for (const QString &name : {lowerName, lowerName.toUpper()}) {
        for (const auto &[key, value] : m_variables) {
            if (key == name && !value.trimmed().isEmpty())
                return value.trimmed();
        }
    }
    return {};
}

bool ProxyEnvironment::namesAProxy() const
{
    return !value(QStringLiteral("http_proxy")).isEmpty() || !value(QStringLiteral("https_proxy")).isEmpty();
}

bool ProxyEnvironment::exempts(const QString &rawHost) const
{
    const QString list = value(QStringLiteral("no_proxy"));
    if (list.isEmpty())
        return false;
    if (list == QLatin1String("*"))
        return true;
    const QString host = normalisedHost(rawHost);
    if (host.isEmpty())
        return false;
    const QHostAddress address(host);
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    for (const QString &entry : list.split(separators, Qt::SkipEmptyParts)) {
        const QString lowered = entry.toLower();
        if (address.isNull() ? entryMatchesName(lowered, host) : entryMatchesAddress(lowered, address))
            return true;
    }
    return false;
}

QNetworkProxy ProxyEnvironment::proxyFor(const QUrl &rawUrl) const
{
    const QUrl url = asHttp(rawUrl);
    if (isLoopbackHost(url.host()) || exempts(url.host()))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    QString named;
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        named = value(QStringLiteral("https_proxy"));
    if (named.isEmpty())
        named = value(QStringLiteral("http_proxy"));
    if (named.isEmpty())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return parseProxy(named);
}

void captureProxyEnvironment()
{
    const ProxyEnvironment captured = ProxyEnvironment::fromProcess();
    for (const QString &name : ProxyEnvironment::names())
        ::unsetenv(name.toLatin1().constData());
    installProxyEnvironment(captured);
}

std::optional<ProxyEnvironment> capturedProxyEnvironment()
{
    const std::lock_guard<std::mutex> hold(storeLock());
    return store();
}

std::optional<ProxyEnvironment> installProxyEnvironment(std::optional<ProxyEnvironment> environment)
{
    const std::lock_guard<std::mutex> hold(storeLock());
    std::swap(store(), environment);
    return environment;
}

QNetworkProxy proxyForUrl(const QUrl &rawUrl)
{
    const QUrl url = asHttp(rawUrl);
    if (isLoopbackHost(url.host()))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    const std::optional<ProxyEnvironment> captured = capturedProxyEnvironment();
    if (captured && captured->namesAProxy())
        return captured->proxyFor(url);
    return desktopProxyFor(url);
}

} // namespace velk
