#pragma once

#include "SecretKeys.h"

#include <QList>
#include <QNetworkProxy>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <utility>

namespace velk {

// The proxy variables of an environment, as they were set: http_proxy,
// https_proxy, all_proxy and no_proxy, each in lower and upper case (an
// empty value included). It answers which proxy a request to an address
// takes, by the rules most command-line tools follow:
// - the variable of the address's scheme, the lower-case one first, then
//   the upper-case one (an empty value counts as unset); then all_proxy
//   (then ALL_PROXY), for either scheme; "https" without any of these takes
//   the "http" one; ws:// goes as http:// and wss:// as https://;
// - no_proxy (then NO_PROXY) as curl reads it: "*" alone exempts every
//   host; otherwise a list separated by commas or blanks, each entry a host
//   name that exempts itself and every name below it (a leading dot is
//   ignored), or an IP address, optionally with a prefix length ("10.0.0.0/8");
// - a loopback address or "localhost" is always reached directly.
// A proxy is named as a URL: http:// (or no scheme) for an HTTP proxy,
// socks5://, socks5h:// or socks:// for a SOCKS 5 one (the proxy looks up
// the names), with the user and password as user information, the last "@"
// before the host ending them; without a port, 1080. A value that cannot be
// read as such (another scheme, no host, a port that is no number from 1
// to 65535) names no proxy: the address is reached directly, and the choice
// says why, so that it can be told.
class ProxyEnvironment {
public:
    using Variables = QList<std::pair<QString, QString>>;
    using VariableBytes = QList<std::pair<QByteArray, QByteArray>>;

    // The proxy an address takes, and the variable that named it.
    struct Choice {
        // NoProxy: connect directly.
        QNetworkProxy proxy{QNetworkProxy::NoProxy};
        // The variable whose value decided; empty when none did.
        QString variable;
        // Why that value names no proxy; empty when it could be read.
        QString unreadable;
    };

    ProxyEnvironment() = default;
    // Keeps the proxy variables among these, in the order of names().
    explicit ProxyEnvironment(const Variables &variables);
    // The same from the bytes of an environment: children get these bytes
    // back as they were, whatever their encoding.
    static ProxyEnvironment fromBytes(const VariableBytes &variables);
    // The proxy variables of this process's environment.
    static ProxyEnvironment fromProcess();
    // Every proxy variable name, lower case first.
    static const QStringList &names();
    static bool isProxyVariable(const QString &name);

    const Variables &variables() const { return m_variables; }
    // The same variables as the bytes they were set as.
    const VariableBytes &variableBytes() const { return m_bytes; }
    bool isEmpty() const { return m_variables.isEmpty(); }
    // Whether a proxy variable other than no_proxy has a value: only then
    // does the environment decide; otherwise the desktop's settings do.
    bool namesAProxy() const;
    // The proxy for a request to the address; NoProxy: connect directly.
    QNetworkProxy proxyFor(const QUrl &url) const { return choiceFor(url).proxy; }
    Choice choiceFor(const QUrl &url) const;
    // Whether no_proxy exempts the host from every proxy.
    bool exempts(const QString &host) const;
    // The login of every proxy variable's value that has a password: its
    // user and password as written, without repeats. The passwords are
    // secrets, to be masked wherever text is shown, in every form a program
    // may print them in (secretkeys::passwordForms()).
    QList<secretkeys::ProxyLogin> passwords() const;

    bool operator==(const ProxyEnvironment &other) const = default;

private:
    // The first variable of the name in lower, then upper case that has a
    // value, with its value; none when neither has.
    std::optional<std::pair<QString, QString>> setting(const QString &lowerName) const;

    Variables m_variables;
    VariableBytes m_bytes;
};

// Takes the proxy variables out of this process's environment and keeps
// them as the app's proxy settings. Called first thing in main(), before any
// thread starts: the room client core reads these variables on its own
// threads at every connect and would carry the rooms on this machine through
// the proxy (loopback included, tokens inside). Without them in the
// environment it always joins directly, while the app's own requests and
// every child it starts still get them (proxyForUrl, ChildProcess).
void captureProxyEnvironment();

// The proxy settings captured at launch (or installed since); none when
// nothing was captured: children then inherit this process's environment
// as it is.
std::optional<ProxyEnvironment> capturedProxyEnvironment();

// The logins with a password of the captured settings, or of this
// process's environment when nothing was captured: the proxy passwords the
// app holds.
QList<secretkeys::ProxyLogin> heldProxyLogins();

// Replaces the captured settings as if the app had been started with them
// (for tests); returns what was there before.
std::optional<ProxyEnvironment> installProxyEnvironment(std::optional<ProxyEnvironment> environment);

// The proxy for one of the app's own requests or WebSockets, the one answer
// for both: loopback always directly; with a proxy captured, the captured
// variables decide; otherwise the desktop's proxy settings. NoProxy means a
// direct connection.
QNetworkProxy proxyForUrl(const QUrl &url);

// The line a check's log gets when an address it reaches would have taken
// a proxy variable whose value cannot be read, so the app goes directly:
// it names the variable and why, never the value. Empty otherwise.
QString unreadableProxyNotice(const QUrl &url);

// Words for a connection through a proxy that failed: what happened
// (`reason`), the address the proxy was to reach and the proxy, never its
// login; a host the proxy could not find is told with the address.
QString throughProxyFailure(const QNetworkProxy &proxy, const QString &host, int port, bool hostNotFound,
                            const QString &reason);

// Words for a proxy whose own host name could not be resolved, so it was
// never reached: its host, the proxy and the variable that named it for the
// address (when one did), never its login. "Proxy host p.corp not found (the
// HTTP proxy p.corp:3128 from https_proxy)".
QString proxyHostNotFound(const QNetworkProxy &proxy, const QUrl &url);

} // namespace velk
