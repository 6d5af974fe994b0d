/*
 * Holds the addresses production code connects to, built once on first use, and derives the
 * downloads page from the download site.
 */
#include "Endpoints.h"

namespace velk {

const Endpoints &Endpoints::production()
{
    static const Endpoints endpoints{
        QUrl(QStringLiteral("https://velk.ai")),
        QUrl(QStringLiteral("https://api.openai.com")),
        QUrl(QStringLiteral("https://openrouter.ai")),
        QUrl(QStringLiteral("https://api.liveavatar.com")),
        QUrl(QStringLiteral("https://app.liveavatar.com")),
        QUrl(QStringLiteral("wss://webrtc-signaling.heygen.io")),
    };
    return endpoints;
}

QUrl Endpoints::downloadsPage() const
{
    QUrl page;
    page.setScheme(QStringLiteral("https"));
    page.setHost(downloadHost());
    // An unset port gives -1, which setPort() takes as none, so the scheme's default applies.
    page.setPort(downloadSite.port());
    page.setPath(QStringLiteral("/downloads/"));
    return page;
}

} // namespace velk
