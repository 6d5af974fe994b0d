// Masking the held keys in a check's log before the row is written: a log
// of 1 MB and of 5 MB, one with the agent echoing pieces of a key now and
// then, one that holds no key at all, and one of an agent that quotes its
// cut key on every line. The reference, from the same run,
// is one plain search per held key through the same text (what merely
// looking for the whole keys costs); masking should stay within a small
// factor of it and grow with the text's length, not faster. The same log
// with its quotes escaped and a proxy login held shows the cost of reading
// a text's escapes for the password.
//
// Then one row as a Run All writes it (a failed agent's line quoting its
// proxy, and a 2 KB log), with the keys and a proxy login whose password is
// short or 3,000 distinct characters outside ASCII: a row should cost about
// the same with either (the search table is built once per set of secrets);
// and the building of that table for the long password, once, with the
// table's size (table_KiB).
#include "common/SecretKeys.h"

#include <QCoreApplication>
#include <QStringList>

#include <benchmark/benchmark.h>

using namespace velk;

namespace {

const QStringList kHeld{
    QStringLiteral("sk-standin-openai-7Qm2Xv9Lp4Rt8Wz1"),
    QStringLiteral("sk-or-v1-standin-3Hk8Nd5J6cTq"),
    QStringLiteral("hg-standin-0c5e9b2a41d7"),
};

// Lines as the voice agent logs them; with echoes, every 200th line quotes
// a piece of a key in one of the shapes replies use.
QString agentLog(qsizetype bytes, bool echoes)
{
    const QStringList shapes{
        QStringLiteral("openai: Incorrect API key provided: sk-standin-openai-7Qm2Xv9Lp4Rt8W..."),
        QStringLiteral("auth failed key='sk-or-v1-standin-3Hk8Nd5J' (401)"),
        QStringLiteral("retrying with Xv9Lp4Rt8Wz1 after split"),
        QStringLiteral("env OPENAI_API_KEY=sk-standin-openai-7Qm2Xv9Lp4Rt8Wz1"),
    };
    QString log;
    log.reserve(bytes / 2 + 200);
    for (int i = 0; log.size() * 2 < bytes; ++i) {
        if (echoes && i % 200 == 199)
            log += shapes.at((i / 200) % shapes.size());
        else
            log += QStringLiteral("2026-12-14T07:00:%1Z agent INFO room r-%2 participant standin joined, track audio "
                                  "published {\"sid\":\"TR_%3\"}")
                       .arg(i % 60, 2, 10, QLatin1Char('0'))
                       .arg(i % 97)
                       .arg(i);
        log += QLatin1Char('\n');
    }
    return log;
}

// An agent stuck in a retry loop: every line quotes its key, cut.
QString retryLog(qsizetype bytes)
{
    QString log;
    log.reserve(bytes / 2 + 200);
    for (int i = 0; log.size() * 2 < bytes; ++i)
        log += QStringLiteral("attempt %1: 401 for sk-standin-openai-7Qm2Xv9Lp4\n").arg(i);
    return log;
}

void maskText(benchmark::State &state, const QString &log)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(secretkeys::maskHeldKeys(log, kHeld));
    state.SetBytesProcessed(state.iterations() * log.size() * 2);
}

void mask(benchmark::State &state, qsizetype bytes, bool echoes)
{
    maskText(state, agentLog(bytes, echoes));
}

void reference(benchmark::State &state, qsizetype bytes)
{
    const QString log = agentLog(bytes, true);
    for (auto _ : state) {
        qsizetype found = 0;
        for (const QString &key : kHeld)
            found += log.indexOf(key);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * log.size() * 2);
}

constexpr qsizetype kOneMB = 1024 * 1024;

void BM_Mask1MBLogWithEchoes(benchmark::State &state)
{
    mask(state, kOneMB, true);
}
void BM_Mask5MBLogWithEchoes(benchmark::State &state)
{
    mask(state, 5 * kOneMB, true);
}
void BM_Mask5MBLogWithoutKeys(benchmark::State &state)
{
    mask(state, 5 * kOneMB, false);
}
void BM_Mask1MBRetryLog(benchmark::State &state)
{
    maskText(state, retryLog(kOneMB));
}
void BM_Mask5MBRetryLog(benchmark::State &state)
{
    maskText(state, retryLog(5 * kOneMB));
}
// The log as a program writes it inside JSON strings (quotes escaped), with
// a proxy login held: the masker then also reads the text's escapes.
void BM_Mask5MBEscapedLogWithProxyLogin(benchmark::State &state)
{
    QString log = agentLog(5 * kOneMB, true);
    log.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    const QList<secretkeys::ProxyLogin> logins{{QStringLiteral("alice"), QStringLiteral("hunter2pass")}};
    for (auto _ : state)
        benchmark::DoNotOptimize(secretkeys::maskHeldKeys(log, kHeld, logins));
    state.SetBytesProcessed(state.iterations() * log.size() * 2);
}
void BM_Reference5MBSearchForEachKey(benchmark::State &state)
{
    reference(state, 5 * kOneMB);
}

QString longPassword()
{
    QString password;
    for (int i = 0; i < 3000; ++i)
        password += QChar(char16_t(0x4E00 + i * 7));
    return password;
}

// A row of a failed agent that quotes its proxy, cut as rows are, and its log.
QString proxyRow(const QString &password)
{
    const QString line = QStringLiteral("Voice agent failed: ERROR cannot reach wss://api.openai.com: proxy "
                                        "http://alice:%1@127.0.0.1:3128 refused the tunnel")
                             .arg(password);
    QString log = line.left(159) + QChar(0x2026) + QLatin1Char('\n');
    for (int i = 0; log.size() < 1024; ++i)
        log += QStringLiteral("INFO agent retry %1 through the proxy, key sk-standin-openai-7Qm2Xv9Lp4...\n").arg(i);
    return log;
}

void maskRow(benchmark::State &state, const QString &password)
{
    const QList<secretkeys::ProxyLogin> logins{{QStringLiteral("alice"), password}};
    const QString row = proxyRow(password);
    benchmark::DoNotOptimize(secretkeys::maskHeldKeys(row, kHeld, logins)); // its table, built once
    for (auto _ : state)
        benchmark::DoNotOptimize(secretkeys::maskHeldKeys(row, kHeld, logins));
}

void BM_MaskRowWithShortPassword(benchmark::State &state)
{
    maskRow(state, QStringLiteral("sec7"));
}
void BM_MaskRowWith3000CharacterPassword(benchmark::State &state)
{
    maskRow(state, longPassword());
}
void BM_BuildTableFor3000CharacterPassword(benchmark::State &state)
{
    const QList<secretkeys::ProxyLogin> logins{{QStringLiteral("alice"), longPassword()}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        const secretkeys::Masker masker(kHeld, logins);
        bytes = masker.tableBytes();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["table_KiB"] = double(bytes) / 1024;
}

BENCHMARK(BM_Mask1MBLogWithEchoes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mask5MBLogWithEchoes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mask5MBLogWithoutKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mask1MBRetryLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mask5MBRetryLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mask5MBEscapedLogWithProxyLogin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference5MBSearchForEachKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskRowWithShortPassword)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskRowWith3000CharacterPassword)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildTableFor3000CharacterPassword)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
