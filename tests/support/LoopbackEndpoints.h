#pragma once

#include "common/Endpoints.h"

#include <QString>
#include <QUrl>

namespace velk::test {

// Every outside service on one loopback port (plain http and ws unless
// told otherwise), so no test ever reaches beyond this machine.
inline Endpoints loopbackEndpoints(quint16 port, const QString &scheme = QStringLiteral("http"))
{
    const QUrl url(scheme + QStringLiteral("://127.0.0.1:") + QString::number(port));
    QUrl signaling = url;
    signaling.setScheme(scheme == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    return Endpoints{url, url, url, url, url, signaling};
}

} // namespace velk::test
