// A whole "Run All" of the 27 checks where every body words what an agent
// wrote, one line of a letter under four million combining accents (8 MB):
// the last characters of it as a stderr tail keeps them, then the line
// summarised, as the voice supervisor does. The rows pass, so that no check
// is skipped for one it needs. Prints the run's time and
// the longest body (work on the runner's thread, which is the window's),
// medians over the repetitions, next to a Run All whose bodies return the
// same words at once (the reference, repetitions interleaved).
//
//   long_character_run_all_bench [--repetitions N]
#include "app/AppServices.h"
#include "common/Text.h"
#include "runner/DiagRunner.h"
#include "services/process/StderrTail.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <QCoroTask>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace velk;

namespace {

struct Bodies {
    std::shared_ptr<const QString> output;
    qint64 longestNs = 0;
    int ran = 0;
};

Bodies *g_bodies = nullptr;

QCoro::Task<CheckOutcome> summarisingBody(DiagCheckID, CancelToken)
{
    QElapsedTimer clock;
    clock.start();
    const QString tail = text::graphemeRight(*g_bodies->output, StderrTail::kCapacity);
    const QString message = QStringLiteral("Voice agent failed: ") + ProcessStderrTail::summarize(tail, 160);
    g_bodies->longestNs = std::max(g_bodies->longestNs, clock.nsecsElapsed());
    ++g_bodies->ran;
    co_return CheckOutcome{DiagStatus::Pass, message, message + QStringLiteral("\nready=false")};
}

QCoro::Task<CheckOutcome> instantBody(DiagCheckID, CancelToken)
{
    const QString message = QStringLiteral("Voice agent failed: ERROR bind: a") + QString(31, QChar(0x0301));
    ++g_bodies->ran;
    co_return CheckOutcome{DiagStatus::Pass, message, message + QStringLiteral("\nready=false")};
}

struct Run {
    double ms = 0;
    double longestBodyMs = 0;
    int ran = 0;
};

Run runAll(CheckBody body)
{
    DiagRunnerOptions options;
    options.body = std::move(body);
    DiagRunner runner(withAppServices(std::move(options)));
    g_bodies->longestNs = 0;
    g_bodies->ran = 0;
    QElapsedTimer clock;
    clock.start();
    QCoro::waitFor(runner.runAll());
    return Run{double(clock.nsecsElapsed()) / 1e6, double(g_bodies->longestNs) / 1e6, g_bodies->ran};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    int repetitions = 7;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--repetitions") == 0)
            repetitions = std::max(1, std::atoi(argv[i + 1]));
    }
    // The runner reads the key stores; keep it away from the real user's files.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/velk-bench-home-XXXXXX"));
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    QCoreApplication app(argc, argv);

    Bodies bodies;
    bodies.output = std::make_shared<const QString>(QStringLiteral("INFO starting\nERROR bind: a")
                                                    + QString(4'000'000, QChar(0x0301)) + QLatin1Char('\n'));
    g_bodies = &bodies;
    std::vector<double> runs, longest, references;
    int ran = 0;
    for (int i = 0; i < repetitions; ++i) {
        const Run run = runAll(summarisingBody);
        runs.push_back(run.ms);
        longest.push_back(run.longestBodyMs);
        ran = run.ran;
        references.push_back(runAll(instantBody).ms);
    }
    std::printf("Run All, %d bodies each summarising an 8 MB line, %d repetitions\n", ran, repetitions);
    std::printf("  the whole run:                  %.1f ms (median; fastest %.1f, slowest %.1f)\n", median(runs),
                *std::min_element(runs.begin(), runs.end()), *std::max_element(runs.begin(), runs.end()));
    std::printf("  the longest body:               %.2f ms (median; slowest %.2f)\n", median(longest),
                *std::max_element(longest.begin(), longest.end()));
    std::printf("  reference, bodies done at once: %.1f ms (median)\n", median(references));
    return 0;
}
