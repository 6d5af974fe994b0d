#pragma once

namespace velk {

// Whether the app holds content it put on the system clipboard (X11 only:
// elsewhere the clipboard does not go with the process or is not handed on
// this way).
bool ownsClipboardContent();

// Offers the clipboard's content to a running clipboard manager, the way
// Qt's X11 clipboard does as the application object is torn down (it waits
// up to 5 s for the manager), without tearing anything else down. The app
// has no clipboard afterwards: only for the way out.
void handOverClipboard();

} // namespace velk
