#include "ClipboardHandOver.h"

#include <QClipboard>
#include <QGuiApplication>

#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformclipboard.h>
#include <qpa/qplatformintegration.h>

namespace velk {

namespace {

QPlatformClipboard *x11Clipboard()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    QPlatformIntegration *integration = QGuiApplicationPrivate::platformIntegration();
    return integration ? integration->clipboard() : nullptr;
}

} // namespace

bool ownsClipboardContent()
{
    return x11Clipboard() && QGuiApplication::clipboard()->ownsClipboard();
}

void handOverClipboard()
{
    QPlatformClipboard *clipboard = x11Clipboard();
    if (!clipboard)
        return;
    // The platform clipboard's destructor is the hand-over: it asks the
    // manager to save the content and answers the manager's requests for it
    // until the manager is done. Nothing else is torn down.
    delete clipboard;
}

} // namespace velk
