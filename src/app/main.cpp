#include "AppServices.h"
#include "BrowserOpener.h"
#include "FontWarmUp.h"
#include "MainWindow.h"
#include "QuitAtOnce.h"
#include "SingleInstance.h"

#include "common/ProxyEnvironment.h"
#include "runner/DiagRunner.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

int main(int argc, char *argv[])
{
    // First, before any thread starts: the proxy variables leave the
    // environment, so the rooms on this machine never go through a proxy.
    velk::captureProxyEnvironment();
    // One copy per user: a later launch brings the running copy's window
    // forward and ends before it starts anything.
    velk::SingleInstance instance;
    const velk::SingleInstance::Outcome claimed = instance.claim();
    if (claimed == velk::SingleInstance::Outcome::Shown) {
        // The running copy's id is not known from another PID namespace.
        const qint64 running = instance.answeredBy();
        const QByteArray which = running > 0 ? " (process " + QByteArray::number(running) + ")" : QByteArray();
        std::printf("VELK Diags is already running%s: it was asked to bring its window to the front.\n",
                    which.constData());
        return 0;
    }
    if (claimed == velk::SingleInstance::Outcome::Unanswered) {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("VELK Diags"));
        QMessageBox box(QMessageBox::Information, QStringLiteral("VELK Diags"),
                        QStringLiteral("VELK Diags is already running."), QMessageBox::Ok);
        box.exec();
        return 1;
    }
    velk::FontWarmUp fonts;
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("VELK"));
    QApplication::setApplicationName(QStringLiteral("VELK Diags"));
    QApplication::setQuitOnLastWindowClosed(true);
    instance.listen();

    velk::DiagRunnerOptions options;
    options.openURL = velk::openInBrowser;
    velk::DiagRunner runner(velk::withAppServices(std::move(options)));
    fonts.wait();
    velk::MainWindow window(runner);
    window.show();
    window.raise();
    window.activateWindow();
    instance.setWindow(&window);
    // The process ends the moment the user quits, abandoning what still runs.
    velk::QuitAtOnce quitAtOnce;
    velk::QuitAtOnce::end(app.exec());
}
