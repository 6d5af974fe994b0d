// Cold start of the app's window against a bare QMainWindow: from starting
// the program to the window drawn on an X display (a private Xvfb), for both
// built in this tree with the same application set-up, font and style
// (window_start_probe, linked with the app; window_start_bare_probe, linked
// with Qt alone). The pairs are interleaved, their order alternating;
// prints both medians and their ratio. Runs itself confined: the release
// check the window starts reaches no network.
//
//   window_start_bench [--pairs N]
#include "Confined.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWarmUpPairs = 2;

long long monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Milliseconds from starting the probe to its first frame, or nothing.
std::optional<double> coldStart(const QProcessEnvironment &env, bool bare, QString *why)
{
    const char *mode = bare ? "bare" : "app";
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const long long started = monotonicNs();
    probe.start(QString::fromUtf8(bare ? VELK_WINDOW_START_BARE_PROBE : VELK_WINDOW_START_PROBE), QStringList());
    if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        probe.kill();
        probe.waitForFinished(5000);
        *why = QStringLiteral("the probe (%1) did not show its window").arg(QString::fromLatin1(mode));
        return std::nullopt;
    }
    bool ok = false;
    const long long shown = QString::fromLatin1(probe.readAllStandardOutput()).trimmed().toLongLong(&ok);
    if (!ok) {
        *why = QStringLiteral("the probe (%1) printed no time").arg(QString::fromLatin1(mode));
        return std::nullopt;
    }
    return double(shown - started) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (const int code = velk::bench::runConfined("window_start_bench", argv); code >= 0)
        return code;
    QCoreApplication app(argc, argv);
    int pairs = 15;
    const QStringList args = QCoreApplication::arguments();
    if (const qsizetype at = args.indexOf(QStringLiteral("--pairs")); at >= 0 && at + 1 < args.size())
        pairs = std::max(10, args[at + 1].toInt());

    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/velk-bench-home-XXXXXX"));
    // Xvfb picks a free display and says which on its standard output. The
    // probes are its only clients, one at a time: without -noreset it would
    // reset as each one leaves, closing the next one's connection if that
    // came before it noticed, and resetting while the next one starts.
    QProcess xvfb;
    xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb.start(QStringLiteral("Xvfb"),
               {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("1280x1024x24")});
    if (!xvfb.waitForStarted(5000)) {
        std::fprintf(stderr, "window_start_bench: cannot start Xvfb\n");
        return 1;
    }
    QByteArray announced;
    QElapsedTimer waited;
    waited.start();
    while (!announced.contains('\n') && waited.elapsed() < 10000 && xvfb.state() == QProcess::Running) {
        xvfb.waitForReadyRead(100);
        announced += xvfb.readAllStandardOutput();
    }
    bool numbered = false;
    const int number = announced.trimmed().toInt(&numbered);
    if (!numbered) {
        std::fprintf(stderr, "window_start_bench: Xvfb opened no display\n");
        xvfb.kill();
        xvfb.waitForFinished(5000);
        return 1;
    }
    const QString display = QStringLiteral(":%1").arg(number);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());

    std::vector<double> window;
    std::vector<double> bare;
    int code = 0;
    for (int i = 0; i < kWarmUpPairs + pairs; ++i) {
        QString why;
        const bool bareFirst = i % 2 == 0;
        const std::optional<double> first = coldStart(env, bareFirst, &why);
        const std::optional<double> second = first ? coldStart(env, !bareFirst, &why) : std::nullopt;
        if (!first || !second) {
            std::fprintf(stderr, "window_start_bench: %s\n", qPrintable(why));
            code = 1;
            break;
        }
        if (i < kWarmUpPairs)
            continue;
        bare.push_back(bareFirst ? *first : *second);
        window.push_back(bareFirst ? *second : *first);
    }
    xvfb.terminate();
    xvfb.waitForFinished(5000);
    if (code != 0)
        return code;

    const double windowMs = median(window);
    const double bareMs = median(bare);
    std::printf("Cold start to the window drawn on Xvfb, %d interleaved pairs\n", pairs);
    std::printf("  bare QMainWindow (reference): %.1f ms (median, min %.1f)\n", bareMs,
                *std::min_element(bare.begin(), bare.end()));
    std::printf("  VELK Diags window:            %.1f ms (median, min %.1f)\n", windowMs,
                *std::min_element(window.begin(), window.end()));
    std::printf("  ratio of the medians:         %.2f x (goal <= 1.3 x)\n", windowMs / bareMs);
    return 0;
}
