// A whole "Run All" of the real app on the stand-in stack, as the end-to-end
// tests run it (tests/e2e/stand-in-session.sh: the installed app in its own
// window under Xvfb, confined to namespaces of its own, on its own ports).
//
//   ./build/bench/stand_in_run_bench [RUNS]     (default 3)
//
// For each run: the wall time from Ctrl+R to the finished report, against
// the sum over batches of each batch's slowest check plus the teardown (the
// least a run made of those batches can take; goal: wall time at most 1.05×
// that), and the app's peak resident memory over the session (VmHWM; goal:
// at most 150 MB). The wall time is read by polling the copied report every
// 50 ms or so, so it runs over by up to about that much. Not a test; run it
// on a quiet machine.
#include "StandInSession.h"

#include "runner/DiagRunner.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velk;
using namespace velk::test;

namespace {

constexpr double GoalRatio = 1.05;
constexpr double GoalPeakMB = 150;

struct Measure {
    qint64 wallMs = 0;
    qint64 batchSumMs = 0;
    double peakMB = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int runs = 3;
    if (argc > 1) {
        runs = QString::fromLocal8Bit(argv[1]).toInt();
        if (runs < 1) {
            std::fprintf(stderr, "usage: %s [RUNS]\n", argv[0]);
            return 2;
        }
    }

    std::vector<Measure> measures;
    std::printf("run  wall ms  batches ms  ratio  peak MB\n");
    for (int run = 1; run <= runs; ++run) {
        const auto session = StandInSession::run({});
        const auto rows = session->rows();
        if (!session->scriptSucceeded() || rows.size() != 27) {
            session->keep();
            std::fprintf(stderr, "run %d did not finish (kept in %s):\n%s\n", run, qPrintable(session->folder()),
                         qPrintable(session->scriptOutput()));
            return 1;
        }
        Measure measure;
        measure.wallMs = session->wallMs();
        measure.peakMB = double(session->peakRssKb()) / 1024.0;
        for (const QList<DiagCheckID> &batch : runAllBatches()) {
            int slowest = 0;
            for (DiagCheckID id : batch)
                slowest = std::max(slowest, rows.value(rawValue(id)).latencyMs.value_or(0));
            measure.batchSumMs += slowest;
        }
        measure.batchSumMs += rows.value(rawValue(DiagCheckID::PortsCleanup)).latencyMs.value_or(0);
        const int failed = int(
            std::count_if(rows.begin(), rows.end(), [](const ReportRow &row) { return row.status != u"pass"; }));
        std::printf("%3d  %7lld  %10lld  %5.3f  %7.1f   (%d not passed: the cloud checks, offline)\n", run,
                    static_cast<long long>(measure.wallMs), static_cast<long long>(measure.batchSumMs),
                    double(measure.wallMs) / double(std::max<qint64>(1, measure.batchSumMs)), measure.peakMB, failed);
        std::fflush(stdout);
        measures.push_back(measure);
    }

    std::vector<double> ratios, peaks;
    for (const Measure &m : measures) {
        ratios.push_back(double(m.wallMs) / double(std::max<qint64>(1, m.batchSumMs)));
        peaks.push_back(m.peakMB);
    }
    const double ratio = median(ratios);
    const double peak = *std::max_element(peaks.begin(), peaks.end());
    std::printf("median ratio %.3f (goal at most %.2f: %s); highest peak %.1f MB (goal at most %.0f MB: %s)\n", ratio,
                GoalRatio, ratio <= GoalRatio ? "met" : "NOT met", peak, GoalPeakMB,
                peak <= GoalPeakMB ? "met" : "NOT met");
    return 0;
}
