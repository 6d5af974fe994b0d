#include "AppServices.h"
#include "FontWarmUp.h"
#include "MainWindow.h"
#include "QuitAtOnce.h"

#include "runner/DiagRunner.h"

#include <QApplication>
#include <QDesktopServices>

int main(int argc, char *argv[])
{
    velk::FontWarmUp fonts;
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("VELK"));
    QApplication::setApplicationName(QStringLiteral("VELK Diags"));
    QApplication::setQuitOnLastWindowClosed(true);

    velk::DiagRunnerOptions options;
    options.openURL = [](const QUrl &url) { QDesktopServices::openUrl(url); };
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
