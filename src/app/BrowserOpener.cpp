#include "BrowserOpener.h"

#include "common/ChildProcess.h"

#include <QDesktopServices>

namespace velk {

void openInBrowser(const QUrl &url)
{
    ChildProcessSpec opener;
#ifdef Q_OS_MACOS
    opener.program = QStringLiteral("open");
#else
    opener.program = QStringLiteral("xdg-open");
#endif
    opener.arguments = {url.toString(QUrl::FullyEncoded)};
    // The handle may go at once: the child keeps running and is reaped
    // once it exits.
    ChildProcess child;
    if (!child.start(opener))
        QDesktopServices::openUrl(url);
}

} // namespace velk
