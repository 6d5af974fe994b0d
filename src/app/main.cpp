#include "AppServices.h"
#include "BrowserOpener.h"
#include "FontWarmUp.h"
#include "MainWindow.h"

#include "common/ProxyEnvironment.h"
#include "runner/DiagRunner.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

namespace {

// Work that nobody awaits (a stopped gateway's kill after its grace, queued
// room deletes) finishes before the app ends, within a bound.
void drainBeforeExit(velk::DetachedWork &work, std::chrono::milliseconds bound)
{
    if (work.pending() == 0)
        return;
    QEventLoop loop;
    QObject::connect(&work, &velk::DetachedWork::idle, &loop, &QEventLoop::quit);
    QTimer::singleShot(bound, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    // First, before any thread starts: the proxy variables leave the
    // environment, so the rooms on this machine never go through a proxy.
    velk::captureProxyEnvironment();
    velk::FontWarmUp fonts;
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("VELK"));
    QApplication::setApplicationName(QStringLiteral("VELK Diags"));
    QApplication::setQuitOnLastWindowClosed(true);

    velk::DiagRunnerOptions options;
    options.openURL = velk::openInBrowser;
    velk::DiagRunner runner(velk::withAppServices(std::move(options)));
    fonts.wait();
    velk::MainWindow window(runner);
    window.show();
    window.raise();
    window.activateWindow();
    const int code = app.exec();
    drainBeforeExit(runner.detachedWork(), std::chrono::seconds(10));
    return code;
}
