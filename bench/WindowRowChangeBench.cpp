// What one row change costs the window: all the GUI-thread time spent during
// a "Run All" of the 27 checks on fake bodies, with the window shown and its
// deferred paints drawn, less the same run with no window (the reference,
// measured in the same process, repetitions interleaved), divided by the
// number of row changes the runner announced. Prints the medians.
//
//   window_row_change_bench [--repetitions N]
//
// Runs offscreen unless QT_QPA_PLATFORM says otherwise. Runs itself confined:
// the release check the window starts reaches no network. On an X display,
// name it in VELK_CONFINE_DISPLAY too.
#include "Confined.h"

#include "app/AppServices.h"
#include "app/MainWindow.h"

#include "common/Async.h"
#include "runner/DiagRunner.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFont>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

using namespace velk;
using namespace std::chrono_literals;

namespace {

// How long the event loop keeps going after the run, for the paints it left.
constexpr auto kSettle = 40ms;

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Every check ends after a millisecond, one with a failure and its detail,
// so that rows change one event-loop turn at a time as in a real run.
QCoro::Task<CheckOutcome> fakeBody(DiagCheckID id, CancelToken token)
{
    co_await sleepUnlessCancelled(1ms, token);
    if (id == DiagCheckID::OpenaiHTTP)
        co_return CheckOutcome{DiagStatus::Fail, QStringLiteral("HTTP 401 · invalid_api_key — check OPENAI_API_KEY"),
                               QStringLiteral("GET /v1/models → 401")};
    co_return CheckOutcome{DiagStatus::Pass, QStringLiteral("ok"), QString()};
}

// Waits (without spinning) while the event loop handles what is left.
void settle()
{
    QEventLoop loop;
    QTimer::singleShot(kSettle, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Sample {
    double cpuMs = 0;
    int rowChanges = 0;
};

// One "Run All" and what the GUI thread spent on it until it went quiet.
Sample runOnce(DiagRunner &runner)
{
    Sample sample;
    const auto counter = QObject::connect(&runner, &DiagRunner::rowChanged, [&](DiagCheckID) { ++sample.rowChanges; });
    const double start = threadCpuMs();
    QCoro::Task<void> all = runner.runAll();
    QCoro::waitFor(all);
    settle();
    sample.cpuMs = threadCpuMs() - start;
    QObject::disconnect(counter);
    return sample;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

DiagRunnerOptions fakeOptions()
{
    DiagRunnerOptions options;
    options.body = fakeBody;
    return withAppServices(std::move(options));
}

} // namespace

int main(int argc, char **argv)
{
    if (const int status = velk::bench::runConfined("window_row_change_bench", argv); status >= 0)
        return status;
    // The runner reads the key stores; keep it away from the real user's files.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/velk-bench-home-XXXXXX"));
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    int repetitions = 21;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--repetitions") == 0)
            repetitions = std::max(1, std::atoi(argv[i + 1]));
    }

    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));

    DiagRunner bare(fakeOptions());
    DiagRunner shown(fakeOptions());
    MainWindow window(shown);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "window_row_change_bench: the window was never shown\n");
        return 1;
    }
    // Let the release check the window starts by itself end, and warm both up.
    settle();
    for (int i = 0; i < 2; ++i) {
        runOnce(bare);
        runOnce(shown);
    }

    std::vector<double> windowPerChange;
    std::vector<double> referencePerChange;
    std::vector<double> totalPerChange;
    int changes = 0;
    for (int i = 0; i < repetitions; ++i) {
        // Alternate the order so that neither side always runs first.
        Sample withWindow;
        Sample without;
        if (i % 2 == 0) {
            withWindow = runOnce(shown);
            without = runOnce(bare);
        } else {
            without = runOnce(bare);
            withWindow = runOnce(shown);
        }
        if (withWindow.rowChanges != without.rowChanges || withWindow.rowChanges == 0) {
            std::fprintf(stderr, "window_row_change_bench: the runs changed %d and %d rows\n", withWindow.rowChanges,
                         without.rowChanges);
            return 1;
        }
        changes = withWindow.rowChanges;
        totalPerChange.push_back(withWindow.cpuMs / changes);
        referencePerChange.push_back(without.cpuMs / changes);
        windowPerChange.push_back((withWindow.cpuMs - without.cpuMs) / changes);
    }

    const double window_ms = median(windowPerChange);
    std::printf("Run All of %d checks on fake bodies, %d row changes, %d repetitions (%s)\n", int(kCheckCount), changes,
                repetitions, qPrintable(QGuiApplication::platformName()));
    std::printf("  GUI thread per row change, runner with the window shown: %.3f ms (median)\n",
                median(totalPerChange));
    std::printf("  GUI thread per row change, runner alone (reference):     %.3f ms (median)\n",
                median(referencePerChange));
    std::printf("  the window's cost per row change:                        %.3f ms (median; goal <= 0.5 ms)\n",
                window_ms);
    return 0;
}
