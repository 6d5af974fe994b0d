/*
 * Decides which proxy a request goes through, from the proxy variables or else from the desktop's
 * settings, and words the messages for when that fails. The variables are read into a
 * ProxyEnvironment, which can be held in one process-wide slot behind a mutex. For an address,
 * loopback and no_proxy hosts are ruled out first, then one variable is chosen by scheme and its
 * value parsed into a proxy or a reason why it cannot be used. The desktop is asked only when no
 * captured variable names a proxy. The logins in the values are also listed, still
 * percent-encoded, for code that has to recognise them in text.
 */
#include "ProxyEnvironment.h"

#include "Http.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QRegularExpression>

#include <cstdlib>
#include <mutex>

namespace velk {

namespace {

// Used for HTTP and SOCKS proxies alike when the value gives no port.
constexpr int kDefaultProxyPort = 1080;

// Guards store(): each access to the slot holds this lock. Both are function-local statics, so
// they exist at first use even if that comes during static initialisation.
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

// A proxy variable's value as read: the proxy, or why there is none.
struct ReadProxy {
    QNetworkProxy proxy{QNetworkProxy::NoProxy};
    QString unreadable;
};

// The proxy is NoProxy whenever a reason is given, so a caller that ignores the reason connects
// directly.
ReadProxy unreadable(const QString &why)
{
    return {QNetworkProxy(QNetworkProxy::NoProxy), why};
}

// A proxy named as a URL (or as host:port, taken as http://). The login is
// everything before the last "@" of the authority, as the URL standard reads
// it, so a raw "@" in a password is kept; the reasons never quote the value.
ReadProxy readProxy(const QString &text)
{
    const QString trimmed = text.trimmed();
    const qsizetype schemeEnd = trimmed.indexOf(QLatin1String("://"));
    const QString scheme = schemeEnd < 0 ? QStringLiteral("http") : trimmed.left(schemeEnd).toLower();
    QNetworkProxy::ProxyType type = QNetworkProxy::NoProxy;
    if (scheme == QLatin1String("http"))
        type = QNetworkProxy::HttpProxy;
    else if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h")
             || scheme == QLatin1String("socks"))
        type = QNetworkProxy::Socks5Proxy;
    else
        return unreadable(QStringLiteral("not an http, socks5, socks5h or socks address"));

    const QString rest = schemeEnd < 0 ? trimmed : trimmed.mid(schemeEnd + 3);
    static const QRegularExpression authorityEnd(QStringLiteral("[/?#]"));
    const qsizetype end = rest.indexOf(authorityEnd);
    const QString authority = end < 0 ? rest : rest.left(end);
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    const QString login = at < 0 ? QString() : authority.left(at);
    const QString hostAndPort = authority.mid(at + 1);

    QString host;
    QString portText;
    bool hasPort = false;
    // A bracketed IPv6 address holds colons of its own, so the port is looked for only after the
    // "]": "[fd00::1]:1080" gives the host "fd00::1" and the port text "1080". Without brackets
    // the first colon ends the host, so "fd00::1" is refused for its port text ":1".
    if (hostAndPort.startsWith(QLatin1Char('['))) {
        const qsizetype close = hostAndPort.indexOf(QLatin1Char(']'));
        const QString after = close < 0 ? QString() : hostAndPort.mid(close + 1);
        if (close < 0 || (!after.isEmpty() && !after.startsWith(QLatin1Char(':'))))
            return unreadable(QStringLiteral("no host"));
        host = hostAndPort.mid(1, close - 1);
        hasPort = !after.isEmpty();
        portText = after.mid(1);
    } else {
        const qsizetype colon = hostAndPort.indexOf(QLatin1Char(':'));
        host = colon < 0 ? hostAndPort : hostAndPort.left(colon);
        hasPort = colon >= 0;
        portText = colon < 0 ? QString() : hostAndPort.mid(colon + 1);
    }
    // QUrl's strict parsing decides whether the host is well formed, and its normalised spelling
    // is the one handed to the proxy.
    QUrl check;
    check.setScheme(QStringLiteral("http"));
    check.setHost(host, QUrl::StrictMode);
    if (host.isEmpty() || !check.isValid() || check.host().isEmpty())
        return unreadable(QStringLiteral("no host"));

    int port = kDefaultProxyPort;
    // A colon with nothing after it ("p.corp:") counts as no port. The pattern allows five digits
    // at most, so toInt() cannot overflow; text that fails it becomes 0 and is refused by the
    // range check, as 70000 is.
    if (hasPort && !portText.isEmpty()) {
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        const int number = digits.match(portText).hasMatch() ? portText.toInt() : 0;
        if (number < 1 || number > 65535)
            return unreadable(QStringLiteral("its port is not a number from 1 to 65535"));
        port = number;
    }

    // The first colon splits the login, so a password may hold more of them: "user:a:b" has the
    // password "a:b". Decoding comes after the split, or a "%3A" in the user name would be taken
    // for the separator.
    const qsizetype colon = login.indexOf(QLatin1Char(':'));
    const QString user = QUrl::fromPercentEncoding((colon < 0 ? login : login.left(colon)).toUtf8());
    const QString password = colon < 0 ? QString() : QUrl::fromPercentEncoding(login.mid(colon + 1).toUtf8());
    return {QNetworkProxy(type, check.host(), quint16(port), user, password), {}};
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

// Matches the domain itself and its subdomains: ".corp.example" or "corp.example" covers
// "corp.example" and "a.corp.example", but not "mycorp.example", because the suffix is compared
// with its dot. Both sides must be lower case already; exempts() sees to that.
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
    // The list is in order of preference, so a direct connection named ahead of a proxy wins.
    // Proxy types other than these three are passed over.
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

// The order here is the order in which a ProxyEnvironment holds its variables. Only these exact
// spellings count; "Http_Proxy" is not among them.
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

// Keeps the known names only, and the first entry when a name is repeated. The text and byte lists
// are filled together, so they stay in step.
ProxyEnvironment::ProxyEnvironment(const Variables &variables)
{
    for (const QString &name : names()) {
        for (const auto &[key, value] : variables) {
            if (key == name) {
                m_variables.append({key, value});
                m_bytes.append({key.toLatin1(), value.toUtf8()});
                break;
            }
        }
    }
}

// Keeps the bytes as given beside the decoded text, since decoding a value that is not valid in
// the local encoding cannot be undone.
ProxyEnvironment ProxyEnvironment::fromBytes(const VariableBytes &variables)
{
    ProxyEnvironment environment;
    for (const QString &name : names()) {
        const QByteArray key = name.toLatin1();
        for (const auto &[entry, value] : variables) {
            if (entry == key) {
                environment.m_variables.append({name, QString::fromLocal8Bit(value)});
                environment.m_bytes.append({key, value});
                break;
            }
        }
    }
    return environment;
}

ProxyEnvironment ProxyEnvironment::fromProcess()
{
    VariableBytes variables;
    for (const QString &name : names()) {
        const QByteArray key = name.toLatin1();
        // A variable that is set but empty is recorded as well; setting() is what treats it as
        // absent.
        if (qEnvironmentVariableIsSet(key.constData()))
            variables.append({key, qgetenv(key.constData())});
    }
    return fromBytes(variables);
}

// Looks up the lower-case name first, then the upper-case one. A blank value is passed over, so an
// empty http_proxy does not hide a filled HTTP_PROXY. The name comes back with the value so that
// messages can say which spelling was used.
std::optional<std::pair<QString, QString>> ProxyEnvironment::setting(const QString &lowerName) const
{
    for (const QString &name : {lowerName, lowerName.toUpper()}) {
        for (const auto &[key, value] : m_variables) {
            if (key == name && !value.trimmed().isEmpty())
                return std::pair{key, value.trimmed()};
        }
    }
    return std::nullopt;
}

// no_proxy by itself does not count, so the desktop's settings still apply then. A value that
// cannot be parsed does count, since only its presence is tested.
bool ProxyEnvironment::namesAProxy() const
{
    return setting(QStringLiteral("http_proxy")) || setting(QStringLiteral("https_proxy"))
        || setting(QStringLiteral("all_proxy"));
}

bool ProxyEnvironment::exempts(const QString &rawHost) const
{
    const std::optional<std::pair<QString, QString>> named = setting(QStringLiteral("no_proxy"));
    if (!named)
        return false;
    const QString list = named->second;
    // The star exempts every host only when it is the whole value.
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

// Goes through every held variable, including those setting() would pass over in favour of another
// spelling, and does not ask whether the value is a usable proxy. Logins are left undecoded, and
// repeats are dropped.
QList<secretkeys::ProxyLogin> ProxyEnvironment::passwords() const
{
    QList<secretkeys::ProxyLogin> found;
    for (const auto &[name, value] : m_variables) {
        if (name.compare(QLatin1String("no_proxy"), Qt::CaseInsensitive) == 0)
            continue;
        // The login as readProxy() takes it: the authority up to its last "@".
        const QString trimmed = value.trimmed();
        const qsizetype schemeEnd = trimmed.indexOf(QLatin1String("://"));
        const QString rest = schemeEnd < 0 ? trimmed : trimmed.mid(schemeEnd + 3);
        static const QRegularExpression authorityEnd(QStringLiteral("[/?#]"));
        const qsizetype end = rest.indexOf(authorityEnd);
        const QString authority = end < 0 ? rest : rest.left(end);
        const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
        const qsizetype colon = at < 0 ? -1 : authority.left(at).indexOf(QLatin1Char(':'));
        // Skips a value without a login, a login without a colon and an empty password. In
        // "u:p@ss@h:1" the colon is at 1 and the last "@" at 6, which gives the four characters
        // "p@ss".
        if (colon < 0 || colon + 1 == at)
            continue;
        const secretkeys::ProxyLogin login{authority.left(colon), authority.mid(colon + 1, at - colon - 1)};
        if (!found.contains(login))
            found.append(login);
    }
    return found;
}

// An https address tries https_proxy, then all_proxy, then http_proxy; any other tries http_proxy,
// then all_proxy. The first one set is final: if its value is unreadable, the choice is a direct
// connection with the reason, not the next variable.
ProxyEnvironment::Choice ProxyEnvironment::choiceFor(const QUrl &rawUrl) const
{
    const QUrl url = asHttp(rawUrl);
    if (isLoopbackHost(url.host()) || exempts(url.host()))
        return {};
    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    std::optional<std::pair<QString, QString>> named = setting(secure ? QStringLiteral("https_proxy")
                                                                      : QStringLiteral("http_proxy"));
    if (!named)
        named = setting(QStringLiteral("all_proxy"));
    if (!named && secure)
        named = setting(QStringLiteral("http_proxy"));
    if (!named)
        return {};
    const ReadProxy read = readProxy(named->second);
    return {read.proxy, named->first, read.unreadable};
}

// The values must be read before they are unset, or they would be lost. Afterwards child processes
// no longer inherit them from this process. A second call would find nothing and replace the
// capture with an empty one. Since unsetenv() alters the environment of the whole process, no
// other thread may be using it meanwhile.
void captureProxyEnvironment()
{
    const ProxyEnvironment captured = ProxyEnvironment::fromProcess();
    for (const QString &name : ProxyEnvironment::names())
        ::unsetenv(name.toLatin1().constData());
    installProxyEnvironment(captured);
}

// Returns a copy, so callers work on it without holding the lock. It is empty until something has
// been installed.
std::optional<ProxyEnvironment> capturedProxyEnvironment()
{
    const std::lock_guard<std::mutex> hold(storeLock());
    return store();
}

QList<secretkeys::ProxyLogin> heldProxyLogins()
{
    const std::optional<ProxyEnvironment> captured = capturedProxyEnvironment();
    // Before any capture the variables are still in the process environment, so they are read from
    // there.
    return (captured ? *captured : ProxyEnvironment::fromProcess()).passwords();
}

// Hands back what was held before, so a caller can restore it with a second call. Passing nullopt
// empties the slot.
std::optional<ProxyEnvironment> installProxyEnvironment(std::optional<ProxyEnvironment> environment)
{
    const std::lock_guard<std::mutex> hold(storeLock());
    std::swap(store(), environment);
    return environment;
}

QNetworkProxy proxyForUrl(const QUrl &rawUrl)
{
    const QUrl url = asHttp(rawUrl);
    // Tested ahead of both sources, so the desktop's settings cannot send loopback traffic to a
    // proxy either.
    if (isLoopbackHost(url.host()))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    const std::optional<ProxyEnvironment> captured = capturedProxyEnvironment();
    // Once a captured variable names a proxy, the environment decides alone: a host exempted by
    // no_proxy is not passed on to the desktop's settings.
    if (captured && captured->namesAProxy())
        return captured->proxyFor(url);
    return desktopProxyFor(url);
}

// Follows the same conditions as proxyForUrl(), so it speaks only when the captured variables
// decide. It names the variable and the reason but not the value, which may hold a password:
// "Proxy setting https_proxy ignored (no host): connecting directly".
QString unreadableProxyNotice(const QUrl &url)
{
    if (isLoopbackHost(asHttp(url).host()))
        return {};
    const std::optional<ProxyEnvironment> captured = capturedProxyEnvironment();
    if (!captured || !captured->namesAProxy())
        return {};
    const ProxyEnvironment::Choice choice = captured->choiceFor(url);
    if (choice.unreadable.isEmpty())
        return {};
    return QStringLiteral("Proxy setting %1 ignored (%2): connecting directly").arg(choice.variable, choice.unreadable);
}

namespace {

// "HTTP proxy p.corp:3128", "SOCKS proxy [fd00::1]:1080": never the login.
QString proxyName(const QNetworkProxy &proxy)
{
    const QString kind = proxy.type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("SOCKS proxy")
                                                                    : QStringLiteral("HTTP proxy");
    // A colon in the host name means an IPv6 address, which needs brackets to keep its end apart
    // from the port.
    const QString proxyHost = proxy.hostName().contains(QLatin1Char(':'))
        ? QLatin1Char('[') + proxy.hostName() + QLatin1Char(']')
        : proxy.hostName();
    return QStringLiteral("%1 %2:%3").arg(kind, proxyHost).arg(proxy.port());
}

} // namespace

// When the proxy could not resolve the host, the message blames the lookup and leaves out the
// reason and port. Otherwise it reads like "Timed out (example.com:443 through the HTTP proxy
// p.corp:3128)".
QString throughProxyFailure(const QNetworkProxy &proxy, const QString &host, int port, bool hostNotFound,
                            const QString &reason)
{
    const QString via = proxyName(proxy);
    if (hostNotFound)
        return QStringLiteral("Host %1 not found by the %2").arg(host, via);
    return QStringLiteral("%1 (%2:%3 through the %4)").arg(reason, host).arg(port).arg(via);
}

QString proxyHostNotFound(const QNetworkProxy &proxy, const QUrl &url)
{
    QString from;
    const std::optional<ProxyEnvironment> captured = capturedProxyEnvironment();
    if (captured && captured->namesAProxy()) {
        const ProxyEnvironment::Choice choice = captured->choiceFor(url);
        // The proxy may have come from the desktop's settings, so a variable is named only if its
        // choice for this address agrees in type, host and port: "Proxy host p.corp not found (the
        // HTTP proxy p.corp:3128 from https_proxy)".
        if (choice.proxy.type() == proxy.type() && choice.proxy.hostName() == proxy.hostName()
            && choice.proxy.port() == proxy.port())
            from = QStringLiteral(" from ") + choice.variable;
    }
    return QStringLiteral("Proxy host %1 not found (the %2%3)").arg(proxy.hostName(), proxyName(proxy), from);
}

} // namespace velk
