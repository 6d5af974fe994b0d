#include "QuitAtOnce.h"

#include "ClipboardHandOver.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <cstdio>
#include <thread>
#include <unistd.h>

namespace velk {

namespace {

// Set as the end begins: what the end itself sets off (hiding the window)
// does not start it again.
bool ending = false;

} // namespace

QuitAtOnce::QuitAtOnce()
{
    // Every event of the app passes here first: the quit request ends the
    // process before the application object acts on it.
    QCoreApplication::instance()->installEventFilter(this);
    // Closing the last window posts the quit request: end before anything
    // queued ahead of it runs.
    connect(qApp, &QGuiApplication::lastWindowClosed, this, [] {
        if (!ending)
            end(0);
    });
}

bool QuitAtOnce::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance() && !ending)
        end(0);
    return QObject::eventFilter(watched, event);
}

void QuitAtOnce::end(int code)
{
    ending = true;
    std::fflush(nullptr);
    if (ownsClipboardContent()) {
        // The window goes at once; the manager may take a moment.
        for (QWidget *window : QApplication::topLevelWidgets())
            window->hide();
        std::thread([code] {
            std::this_thread::sleep_for(kHandOverBound);
            ::_exit(code);
        }).detach();
        handOverClipboard();
    }
    ::_exit(code);
}

} // namespace velk
