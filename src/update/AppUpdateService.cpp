#include "AppUpdateService.h"

#include "common/Http.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <chrono>
#include <exception>
#include <limits>

namespace velk {

namespace {

using namespace std::chrono_literals;

// Lies one folder below the root. parseManifest relies on that depth: it takes the parent of the
// manifest's folder as the site's root page.
const QString kManifestPath = QStringLiteral("/downloads/latest.json");

bool isV(QChar c)
{
    return c == QLatin1Char('v') || c == QLatin1Char('V');
}

// Every "v" and "V" removed at both ends, nothing else.
QString trimV(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isV(text[begin]))
        ++begin;
    // Bounded by begin, so text made only of such letters, like "vV", ends as an empty string
    // instead of a negative length.
    while (end > begin && isV(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// The characters of the text that are numbers (in the Unicode sense), read
// as one decimal integer; 0 when there are none, when they are not the
// digits 0-9, or when they do not fit in 64 bits.
qint64 numberIn(const QString &text)
{
    QString kept;
    for (char32_t c : text.toUcs4()) {
        // Other characters are skipped, so "b52" reads as 52. A kept character outside 0-9, such
        // as a superscript two, makes the whole result 0 below.
        if (QChar::isNumber(c))
            kept += QString::fromUcs4(&c, 1);
    }
    if (kept.isEmpty())
        return 0;
    qint64 value = 0;
    for (QChar c : kept) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
        const int digit = c.unicode() - '0';
        // Tested before multiplying, because signed overflow is undefined. With value
        // 922337203685477580 a digit 7 still fits, being exactly the maximum; a digit 8 lowers the
        // bound to 922337203685477579 and gives 0.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

// The numeric parts of a version, without its suffix: "v1.4.0-beta2" gives 1, 4, 0. Empty pieces
// between dots are dropped, so "1..2" gives 1, 2, and empty text gives an empty list, which
// compareVersions treats as all zeros.
QList<qint64> parseVersion(const QString &version)
{
    QString text = trimV(version);
    // Split at "-" at most once, dropping an empty first piece.
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    if (dash == 0)
        text = text.mid(1);
    else if (dash > 0)
        text = text.left(dash);
    QList<qint64> parts;
    for (const QString &part : text.split(QLatin1Char('.'), Qt::SkipEmptyParts))
        parts.append(numberIn(part));
    return parts;
}

template<typename T>
AppUpdateService::Order order(T a, T b)
{
    if (a < b)
        return AppUpdateService::Order::Lower;
    if (a > b)
        return AppUpdateService::Order::Higher;
    return AppUpdateService::Order::Same;
}

// The folder of an address: its path up to and including the last "/".
QUrl folderOf(const QUrl &url)
{
    QUrl folder = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
    QString path = folder.path();
    // A trailing slash goes first, so the address of a folder gives its parent:
    // "/downloads/latest.json" becomes "/downloads/", and "/downloads/" becomes "/". parseManifest
    // uses the second case to climb to the root page.
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    folder.setPath(path.left(path.lastIndexOf(QLatin1Char('/')) + 1));
    return folder;
}

QString friendlyNetworkMessage(const HttpError &error, const QString &siteHost)
{
    const QString description = QString::fromUtf8(error.what());
    if (error.kind() == HttpError::Kind::Tls)
        return AppUpdateService::tlsSentence(siteHost);
    // An error of another kind can still describe a TLS failure in its text, so the words are
    // searched for without regard to case.
    const QString lower = description.toLower();
    if (lower.contains(QLatin1String("tls")) || lower.contains(QLatin1String("secure connection"))
        || lower.contains(QLatin1String("certificate")))
        return AppUpdateService::tlsSentence(siteHost);
    return description;
}

} // namespace

// The description is stored as UTF-8, so a reader of what() must decode it with QString::fromUtf8.
UpdateError::UpdateError(Kind kind, const QString &description, QString certificateIssuer)
    : std::runtime_error(description.toStdString()), m_kind(kind), m_certificateIssuer(std::move(certificateIssuer))
{
}

QString AppUpdateService::tlsSentence(const QString &siteHost)
{
    return QStringLiteral("A TLS error caused the secure connection to fail. This often happens on corporate or "
                          "filtered networks that inspect HTTPS traffic. Try another network, download the DMG in "
                          "your browser, or ask IT to allow ")
        + siteHost + QLatin1Char('.');
}

QList<QUrl> AppUpdateService::manifestAddresses(const QUrl &site)
{
    // Scheme and port of the site are kept; path, query, fragment and user info are not.
    QUrl bare = site.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    bare.setPath(kManifestPath);
    QList<QUrl> addresses{bare};
    if (QHostAddress().setAddress(site.host()))
        return addresses;
    QUrl www = bare;
    www.setHost(QStringLiteral("www.") + site.host());
    addresses.append(www);
    return addresses;
}

QCoro::Task<LatestRelease> AppUpdateService::fetchLatestRelease(Endpoints endpoints, CancelToken token)
{
    co_return co_await fetchFirstRelease(manifestAddresses(endpoints.downloadSite), endpoints.downloadHost(),
                                         std::move(token));
}

// Tries the addresses in order. When all fail, the caller sees the error of the last one; earlier
// errors are dropped. An empty list ends in NoRelease.
QCoro::Task<LatestRelease> AppUpdateService::fetchFirstRelease(QList<QUrl> manifestURLs, QString siteHost,
                                                               CancelToken token, std::chrono::milliseconds timeout)
{
    std::exception_ptr lastError;
    for (const QUrl &url : manifestURLs) {
        try {
            // The token is copied, not moved, because the next round needs it too.
            co_return co_await fetchRelease(url, siteHost, token, timeout);
        } catch (const CancelledError &) {
            // Must stay ahead of the catch-all, which would otherwise record the cancellation as a
            // failed address and go on to the next one.
            throw;
        } catch (...) {
            lastError = std::current_exception();
        }
    }
    if (lastError)
        std::rethrow_exception(lastError);
    throw UpdateError(UpdateError::Kind::NoRelease,
                      QStringLiteral("Could not read the latest release from ") + siteHost + QLatin1Char('.'));
}

QCoro::Task<LatestRelease> AppUpdateService::fetchRelease(QUrl manifestURL, QString siteHost, CancelToken token,
                                                          std::chrono::milliseconds timeout)
{
    HttpRequest request;
    request.url = manifestURL.toString(QUrl::FullyEncoded);
    request.timeout = timeout;
    request.headers.append({QByteArrayLiteral("User-Agent"), QByteArrayLiteral("VELK-macOS")});

    HttpReply reply;
    try {
        // Only HttpError is translated here; other exceptions reach fetchFirstRelease unchanged.
        reply = co_await httpSend(std::move(request), token);
    } catch (const HttpError &error) {
        throw UpdateError(UpdateError::Kind::Network, friendlyNetworkMessage(error, siteHost),
                          error.certificateIssuer());
    }
    // Other success codes such as 204 are refused too, since only a 200 is taken to carry the
    // manifest.
    if (reply.status != 200)
        throw UpdateError(UpdateError::Kind::Network,
                          siteHost + QStringLiteral(" returned ") + QString::number(reply.status));
    co_return parseManifest(reply.body, folderOf(manifestURL), siteHost);
}

LatestRelease AppUpdateService::parseManifest(const QByteArray &data, const QUrl &downloadBase, const QString &siteHost)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw UpdateError(UpdateError::Kind::NotJson,
                          QStringLiteral("The release manifest from ") + siteHost
                              + QStringLiteral(" is not valid JSON (") + parseError.errorString() + QLatin1Char(')'));
    // Shared by the checks below: valid JSON of the wrong shape, such as an array or a missing
    // version, is reported as NoRelease, not NotJson.
    const UpdateError noRelease(UpdateError::Kind::NoRelease,
                                QStringLiteral("Could not read the latest release from ") + siteHost
                                    + QLatin1Char('.'));
    if (!document.isObject())
        throw noRelease;
    const QJsonObject manifest = document.object();

    const QJsonValue versionValue = manifest.value(QLatin1StringView("version"));
    if (!versionValue.isString())
        throw noRelease;
    const QString version = trimV(versionValue.toString()).trimmed();
    if (version.isEmpty())
        throw noRelease;

    LatestRelease release;
    release.version = version;
    // The tag has exactly one "v" added to the stored version: "v1.4.0" in the manifest gives
    // version "1.4.0" and tag "v1.4.0".
    release.tag = QLatin1Char('v') + version;

    const QJsonValue buildValue = manifest.value(QLatin1StringView("build"));
    // A build written as a JSON number is not a string and leaves the field unset; isNewer then
    // goes by the version alone.
    if (buildValue.isString() && !buildValue.toString().trimmed().isEmpty())
        release.build = buildValue.toString().trimmed();

    const QString versioned = QStringLiteral("VELK-") + version + QStringLiteral(".dmg");
    const QJsonValue fileValue = manifest.value(QLatin1StringView("file"));
    release.dmgName = fileValue.isString() && !fileValue.toString().isEmpty() ? fileValue.toString() : versioned;
    // The generic name is replaced by the versioned one, for example "VELK-1.4.0.dmg", so the link
    // names a particular release.
    if (release.dmgName == QLatin1String("VELK-latest.dmg"))
        release.dmgName = versioned;

    // The name is one path segment inside the manifest's folder: a "/" in it
    // is escaped, so it cannot point anywhere else.
    const QUrl folder = folderOf(QUrl(downloadBase.toString(QUrl::StripTrailingSlash) + QStringLiteral("/x")));
    // The "/x" added above gives folderOf a last segment to drop, so a base with or without a
    // trailing slash leads to the same folder.
    release.dmgURL = folder;
    // Both halves are already percent-encoded, and TolerantMode keeps those escapes: "a b.dmg"
    // stays "a%20b.dmg". The default decoded mode would escape the percent sign again, giving
    // "a%2520b.dmg".
    release.dmgURL.setPath(folder.path(QUrl::FullyEncoded)
                               + QString::fromLatin1(QUrl::toPercentEncoding(release.dmgName)),
                           QUrl::TolerantMode);

    // The site's root page, at its download section.
    QUrl html = folderOf(folder);
    html.setFragment(QStringLiteral("download"));
    release.htmlURL = html;
    return release;
}

bool AppUpdateService::isNewer(const LatestRelease &release, const QString &currentVersion, const QString &currentBuild)
{
    switch (compareVersions(release.version, currentVersion)) {
    case Order::Lower: return false;
    case Order::Higher: return true;
    case Order::Same: break;
    }
    if (!release.build)
        return false;
    const QString build = release.build->trimmed();
    if (build.isEmpty())
        return false;
    return compareBuild(build, currentBuild) == Order::Higher;
}

QString AppUpdateService::displayLabel(const QString &version, const std::optional<QString> &build)
{
    QString label = trimV(version);
    if (build && !build->isEmpty())
        label += QStringLiteral(" (build ") + *build + QLatin1Char(')');
    return label;
}

AppUpdateService::Order AppUpdateService::compareVersions(const QString &a, const QString &b)
{
    const QList<qint64> left = parseVersion(a);
    const QList<qint64> right = parseVersion(b);
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        // The shorter list is padded with zeros, so "1.4" equals "1.4.0". Parts compare as
        // numbers, which puts 1.10 above 1.9.
        const Order o = order(left.value(i, 0), right.value(i, 0));
        if (o != Order::Same)
            return o;
    }
    return Order::Same;
}

// A build without digits counts as 0, so it never ranks above another.
AppUpdateService::Order AppUpdateService::compareBuild(const QString &a, const QString &b)
{
    return order(numberIn(a), numberIn(b));
}

} // namespace velk
