#pragma once

#include "common/Cancellation.h"
#include "common/Endpoints.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace velk {

// The newest release the download site offers.
struct LatestRelease {
    QString tag;                  // "v" + version
    QString version;              // never empty
    std::optional<QString> build; // trimmed, never empty
    QUrl dmgURL;                  // the disk image, next to the manifest
    QString dmgName;
    std::optional<QUrl> htmlURL; // the site's download section

    bool operator==(const LatestRelease &) const = default;
};

// Why no release could be read; the description is one line for a row.
class UpdateError : public std::runtime_error {
public:
    enum class Kind {
        // The transfer failed or the site did not answer 200.
        Network,
        // The manifest is JSON but holds no usable release.
        NoRelease,
        // The manifest is not JSON at all.
        NotJson,
    };
    UpdateError(Kind kind, const QString &description, QString certificateIssuer = {});
    Kind kind() const { return m_kind; }
    // The issuer of a certificate that failed verification, for the log.
    QString certificateIssuer() const { return m_certificateIssuer; }

private:
    Kind m_kind;
    QString m_certificateIssuer;
};

// The release check: fetches the download site's manifest
// "/downloads/latest.json", reads it into a LatestRelease, and compares
// dotted versions and build numbers. Stateless.
class AppUpdateService {
public:
    AppUpdateService() = delete;

    enum class Order { Lower, Same, Higher };

    // The manifest on the site's host, then on its www host (none for a
    // site given as an IP address, which has no www form).
    static QList<QUrl> manifestAddresses(const QUrl &site);

    // Tries the site's manifest addresses in order; the first that answers
    // 200 and parses wins, else the last address's error is thrown.
    static QCoro::Task<LatestRelease> fetchLatestRelease(Endpoints endpoints = Endpoints::production(),
                                                         CancelToken token = {});
    // Each manifest request's time limit.
    static constexpr std::chrono::milliseconds kManifestTimeout{12000};

    // The same over the given addresses; texts name `siteHost`.
    static QCoro::Task<LatestRelease> fetchFirstRelease(QList<QUrl> manifestURLs, QString siteHost,
                                                        CancelToken token = {},
                                                        std::chrono::milliseconds timeout = kManifestTimeout);
    // One GET (within `timeout`, "User-Agent: VELK-macOS") and parse.
    static QCoro::Task<LatestRelease> fetchRelease(QUrl manifestURL, QString siteHost, CancelToken token = {},
                                                   std::chrono::milliseconds timeout = kManifestTimeout);

    // Reads a manifest body; `downloadBase` is the folder holding it.
    static LatestRelease parseManifest(const QByteArray &data, const QUrl &downloadBase, const QString &siteHost);

    // True for a higher version, or the same version with a higher build.
    static bool isNewer(const LatestRelease &release, const QString &currentVersion, const QString &currentBuild);
    // "1.4.0 (build 57)": the version without v/V at its ends, and the build when there is one.
    static QString displayLabel(const QString &version, const std::optional<QString> &build);

    static Order compareVersions(const QString &a, const QString &b);
    static Order compareBuild(const QString &a, const QString &b);

    // What a failed transfer tells the user; certificate and TLS failures
    // get one sentence naming the site.
    static QString tlsSentence(const QString &siteHost);
};

} // namespace velk
