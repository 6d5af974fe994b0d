// One cold start for window_start_bench: sets the application up as the app
// does, opens its window, prints the monotonic time (ns) at which the window
// has drawn its first frame on the screen, and exits. Built twice: linked
// with the app, opening the app's window (window_start_probe), and with Qt
// alone, opening a bare QMainWindow of the same size (window_start_bare_probe).
#ifndef VELK_BARE_WINDOW
#include "app/AppServices.h"
#include "app/FontWarmUp.h"
#include "app/MainWindow.h"

#include "runner/DiagRunner.h"
#endif

#include <QApplication>
#include <QFont>
#include <QMainWindow>
#include <QStyleFactory>
#include <QWindow>

#include <cstdio>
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
template<typename Window>
class Created final : public Window {
public:
    using Window::Window;
    void createPlatformWindow() { this->create(); }
};

} // namespace

// The app window's default size.
constexpr int kWidth = 860;
constexpr int kHeight = 680;
#ifndef VELK_BARE_WINDOW
static_assert(kWidth == velk::MainWindow::kDefaultWidth && kHeight == velk::MainWindow::kDefaultHeight);
#endif

int main(int argc, char *argv[])
{
    // The app's own set-up (main.cpp), with one font and style for both sides.
#ifndef VELK_BARE_WINDOW
    velk::FontWarmUp fonts;
#endif
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("VELK"));
    QApplication::setApplicationName(QStringLiteral("VELK Diags"));
    QApplication::setQuitOnLastWindowClosed(true);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));

#ifdef VELK_BARE_WINDOW
    auto window = std::make_unique<Created<QMainWindow>>();
    window->setWindowTitle(QStringLiteral("VELK Diags"));
    window->resize(kWidth, kHeight);
#else
    auto runner = std::make_unique<velk::DiagRunner>(velk::withAppServices(velk::DiagRunnerOptions{}));
    fonts.wait();
    auto window = std::make_unique<Created<velk::MainWindow>>(*runner);
#endif
    window->createPlatformWindow();
    // The platform window exists before it is shown, so that this filter
    // sees the exposure after any the window installs for itself.
    FirstFrame firstFrame;
    window->windowHandle()->installEventFilter(&firstFrame);
    window->show();
    return app.exec();
}
