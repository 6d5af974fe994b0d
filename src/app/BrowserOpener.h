#pragma once

#include <QUrl>

namespace velk {

// Opens an address in the desktop's browser through the desktop's opener
// (xdg-open; open on macOS), started as a child of ours: like every child,
// it gets the proxy settings the app was started with. Where that program
// is missing, Qt's own opener takes over. Returns at once.
void openInBrowser(const QUrl &url);

} // namespace velk
