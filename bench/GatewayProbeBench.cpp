// Latency of the gateway-health probe (GET /health on loopback, decoded)
// next to the same request made by curl, against the stand-in gateway
// running as a separate process. Both clients keep their connection alive;
// curl's own per-transfer time (time_total) excludes its process start.
// BM_GatewayHealthProbe reports probe_median_us, curl_median_us and their
// ratio, measured in the same run over the same number of requests;
// BM_BareHttpSend shows how much of the probe's time is the HTTP helper
// itself.
#include "probes/gateway/GatewayProbes.h"

#include "common/Http.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace velk;

namespace {

QString g_baseURL;

struct Attempt {
    bool ok = false;
    QString error;
};

// QCoro 0.8's waitFor never returns for a task that throws: catch inside.
QCoro::Task<Attempt> probeOnce(QString baseURL)
{
    Attempt out;
    try {
        const ProbeResult result = co_await DiagProbes::gatewayHealth(baseURL);
        out.ok = result.ok;
        if (!result.ok)
            out.error = result.detail;
    } catch (const std::exception &e) {
        out.error = QString::fromUtf8(e.what());
    }
    co_return out;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs one curl process that fetches /health `count` times over one kept-alive
// connection and returns curl's own time per transfer, in seconds.
std::vector<double> curlTimes(int count, QString *error)
{
    QStringList args{QStringLiteral("--silent"),    QStringLiteral("--show-error"),
                     QStringLiteral("--noproxy"),   QStringLiteral("*"),
                     QStringLiteral("--write-out"), QStringLiteral("%{http_code} %{time_total}\\n")};
    for (int i = 0; i < count; ++i)
        args << QStringLiteral("--output") << QProcess::nullDevice() << g_baseURL + QStringLiteral("/health");
    QProcess curl;
    curl.start(QStringLiteral("curl"), args);
    if (!curl.waitForFinished(60000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        *error = QStringLiteral("curl failed: ") + QString::fromLocal8Bit(curl.readAllStandardError())
            + curl.errorString();
        return {};
    }
    std::vector<double> times;
    for (const QByteArray &line : curl.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() != 2)
            continue;
        if (parts[0] != "200") {
            *error = QStringLiteral("curl got HTTP ") + QString::fromLatin1(parts[0]);
            return {};
        }
        times.push_back(parts[1].toDouble());
    }
    return times;
}

void BM_GatewayHealthProbe(benchmark::State &state)
{
    std::vector<double> probeSeconds;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Attempt attempt = QCoro::waitFor(probeOnce(g_baseURL));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!attempt.ok) {
            state.SkipWithError(attempt.error.toStdString().c_str());
            return;
        }
        probeSeconds.push_back(took.count());
    }
    QString error;
    // As many curl transfers as probe requests, within what one command line holds.
    const std::vector<double> curl = curlTimes(int(std::clamp<size_t>(probeSeconds.size(), 20, 2000)), &error);
    if (curl.empty()) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    const double probeMedian = median(probeSeconds);
    const double curlMedian = median(curl);
    state.counters["probe_median_us"] = probeMedian * 1e6;
    state.counters["curl_median_us"] = curlMedian * 1e6;
    state.counters["ratio"] = curlMedian > 0 ? probeMedian / curlMedian : 0;
}
BENCHMARK(BM_GatewayHealthProbe)->Unit(benchmark::kMicrosecond);

void BM_GatewayHealthCurl(benchmark::State &state)
{
    std::vector<double> pending;
    QString error;
    for (auto _ : state) {
        if (pending.empty()) {
            pending = curlTimes(200, &error);
            if (pending.empty()) {
                state.SkipWithError(error.toStdString().c_str());
                return;
            }
        }
        state.SetIterationTime(pending.back());
        pending.pop_back();
    }
}
BENCHMARK(BM_GatewayHealthCurl)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same GET through the HTTP helper alone, without the probe's decoding.
QCoro::Task<bool> getHealth(QString baseURL)
{
    HttpRequest request;
    request.url = baseURL + QStringLiteral("/health");
    bool ok = false;
    try {
        const HttpReply reply = co_await httpSend(request);
        ok = reply.status == 200;
    } catch (const std::exception &) {
    }
    co_return ok;
}

void BM_BareHttpSend(benchmark::State &state)
{
    for (auto _ : state) {
        if (!QCoro::waitFor(getHealth(g_baseURL))) {
            state.SkipWithError("GET /health failed");
            return;
        }
    }
}
BENCHMARK(BM_BareHttpSend)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/velk-bench-gateway-XXXXXX"));
    const QString portFile = dir.filePath(QStringLiteral("port"));
    QProcess gateway;
    gateway.setStandardOutputFile(QProcess::nullDevice());
    gateway.start(QStringLiteral(VELK_STAND_IN_GATEWAY),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--port-file"), portFile,
                   QStringLiteral("--exit-with-parent")});
    for (int i = 0; i < 200 && !QFile::exists(portFile) && gateway.state() != QProcess::NotRunning; ++i)
        QThread::msleep(25);
    QFile file(portFile);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "the stand-in gateway did not start: %s\n", gateway.readAllStandardError().constData());
        return 1;
    }
    g_baseURL = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(file.readAll().trimmed());

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gateway.terminate();
    gateway.waitForFinished(5000);
    return 0;
}
