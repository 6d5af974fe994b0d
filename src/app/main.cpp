#include "MainWindow.h"

#include "runner/DiagRunner.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("VELK"));
    QApplication::setApplicationName(QStringLiteral("VELK Diags"));
    QApplication::setQuitOnLastWindowClosed(true);

    velk::DiagRunner runner;
    velk::MainWindow window(runner);
    window.show();
    window.raise();
    window.activateWindow();
    return app.exec();
}
