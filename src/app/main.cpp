#include "AppServices.h"
#include "BrowserOpener.h"
#include "FontWarmUp.h"
#include "MainWindow.h"
#include "QuitAtOnce.h"

#include "common/ProxyEnvironment.h"
#include "runner/DiagRunner.h"

#include <QApplication>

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
    // The process ends the moment the user quits, abandoning what still runs.
    velk::QuitAtOnce quitAtOnce;
    velk::QuitAtOnce::end(app.exec());
}
