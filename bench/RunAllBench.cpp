// Scheduler overhead of a full run over 27 bodies that finish at once.
#include "app/AppServices.h"
#include "runner/DiagRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace velk;

namespace {

QCoro::Task<CheckOutcome> instantBody(DiagCheckID, CancelToken)
{
    co_return CheckOutcome{DiagStatus::Pass, QStringLiteral("ok"), QString()};
}

void BM_RunAllInstantBodies(benchmark::State &state)
{
    DiagRunnerOptions options;
    options.body = instantBody;
    DiagRunner runner(withAppServices(std::move(options)));
    for (auto _ : state) {
        QCoro::waitFor(runner.runAll());
        benchmark::DoNotOptimize(runner.passedCount());
    }
    // Seconds of scheduler work per check (shown with a time unit).
    state.counters["time_per_check"] = benchmark::Counter(double(state.iterations()) * kCheckCount,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunAllInstantBodies)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // The runner reads the key stores; keep it away from the real user's files.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/velk-bench-home-XXXXXX"));
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
