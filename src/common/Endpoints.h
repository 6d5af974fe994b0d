#pragma once

#include <QString>
#include <QUrl>

namespace velk {

// Where every outside service lives. Production code uses production();
// tests hand in loopback addresses.
struct Endpoints {
    QUrl downloadSite;    // release manifest and downloads page
    QUrl openAIApi;       // REST and Realtime
    QUrl openRouterApi;   // key and chat
    QUrl liveAvatarApi;   // session token, start and stop
    QUrl liveAvatarWeb;   // where users get a key
    QUrl avatarSignaling; // the avatar signalling host (TCP 443 + WSS)

    static const Endpoints &production();

    QString downloadHost() const { return downloadSite.host(); }
    // The download site's "/downloads/" page, over https.
    QUrl downloadsPage() const;
    QString openAIHost() const { return openAIApi.host(); }
    QString liveAvatarApiHost() const { return liveAvatarApi.host(); }
    QString liveAvatarWebHost() const { return liveAvatarWeb.host(); }
    QString avatarSignalingHost() const { return avatarSignaling.host(); }
};

} // namespace velk
