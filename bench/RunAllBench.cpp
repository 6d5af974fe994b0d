// Scheduler overhead of a full run over 27 bodies that finish at once.
#include "runner/DiagRunner.h"

#include <QCoreApplication>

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
    DiagRunner runner(options);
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
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
