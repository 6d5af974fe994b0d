// One cold start for window_start_bench: sets the application up as the app
// does, opens either the app's window or a bare QMainWindow of the same size,
// prints the monotonic time (ns) at which the window has drawn its first frame
// on the screen, and exits.
//
//   window_start_probe --window|--bare
#include "app/MainWindow.h"

#include "runner/DiagRunner.h"

#include <QApplication>
#include <QFont>
#include <QMainWindow>
#include <QStyleFactory>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

long long monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Lets the window handle its first exposure (it draws and flushes its first
// frame), then reports the time and ends the program.
class FirstFrame final : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = qobject_cast<QWindow *>(watched);
        if (event->type() != QEvent::Expose || !window || !window->isExposed())
            return false;
        window->removeEventFilter(this);
        QCoreApplication::sendEvent(window, event);
        std::printf("%lld\n", monotonicNs());
        std::fflush(stdout);
        QCoreApplication::exit(0);
        return true;
    }
};

// Gives access to QWidget::create(), to make the platform window before show().
template <typename Window>
class Created final : public Window {
public:
    using Window::Window;
    void createPlatformWindow() { this->create(); }
};

} // namespace

int main(int argc, char *argv[])
{
    const bool bare = argc > 1 && std::strcmp(argv[1], "--bare") == 0;
    if (argc < 2 || (!bare && std::strcmp(argv[1], "--window") != 0)) {
        std::fprintf(stderr, "usage: window_start_probe --window|--bare\n");
        return 2;
    }

    // The app's own set-up (main.cpp), with one font and style for both sides.
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("VELK"));
    QApplication::setApplicationName(QStringLiteral("VELK Diags"));
    QApplication::setQuitOnLastWindowClosed(true);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));

    std::unique_ptr<velk::DiagRunner> runner;
    std::unique_ptr<QMainWindow> window;
    if (bare) {
        auto bareWindow = std::make_unique<Created<QMainWindow>>();
        bareWindow->setWindowTitle(QStringLiteral("VELK Diags"));
        bareWindow->resize(velk::MainWindow::kDefaultWidth, velk::MainWindow::kDefaultHeight);
        bareWindow->createPlatformWindow();
        window = std::move(bareWindow);
    } else {
        runner = std::make_unique<velk::DiagRunner>();
        auto appWindow = std::make_unique<Created<velk::MainWindow>>(*runner);
        appWindow->createPlatformWindow();
        window = std::move(appWindow);
    }
    // The platform window exists before it is shown, so that this filter
    // sees the exposure after any the window installs for itself.
    FirstFrame firstFrame;
    window->windowHandle()->installEventFilter(&firstFrame);
    window->show();
    return app.exec();
}
