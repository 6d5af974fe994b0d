#include "support/FakeBodies.h"

#include "runner/DiagRunner.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

QStringList words(const char *text)
{
    return QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

TEST(RunAll, RunsTheCatalogueInTheseBatchesThenTheTeardownAlone)
{
    auto script = std::make_shared<FakeScript>();
    DiagRunner runner(optionsWith(script));
    await(runner.runAll());

    const std::vector<QStringList> expected{
        words("update.host keys.env openai.http openrouter.http"),
        words("gateway.start query.basic voice.ws keys.liveavatar"),
        words("gateway.health database liveavatar.http liveavatar.start"),
        words("liveavatar.speak_session heygen.signaling webrtc.stack"),
        words("webrtc.sfu_tcp webrtc.ready_detail avatar.person_start"),
        words("webrtc.list_rooms"),
        words("webrtc.voice_rest webrtc.create_verify webrtc.client_join webrtc.agent_join"),
        words("webrtc.client_sequence webrtc.media_stats webrtc.text_message"),
        words("ports.cleanup"),
    };
    EXPECT_EQ(script->batches(), expected);
    // The plan benchmarks measure a run against: the same batches, without the teardown.
    std::vector<QStringList> planned;
    for (const QList<DiagCheckID> &batch : runAllBatches()) {
        QStringList ids;
        for (DiagCheckID id : batch)
            ids << rawValue(id);
        planned.push_back(ids);
    }
    planned.push_back(words("ports.cleanup"));
    EXPECT_EQ(planned, expected);
    EXPECT_EQ(runner.passedCount(), 27);
    EXPECT_FALSE(runner.isRunningAll());
    EXPECT_EQ(runner.lastError(), QString());
    EXPECT_GT(runner.elapsedSeconds(), 0.0);
}

TEST(RunAll, BatchLastsAsLongAsItsSlowestMember)
{
    auto script = std::make_shared<FakeScript>();
    (*script)[DiagCheckID::UpdateHost].delay = 150ms;
    DiagRunner runner(optionsWith(script));
    await(runner.runAll());
    // keys.env finished long before update.host, yet gateway.start waited for the whole batch.
    const int slowEnd = script->events.indexOf(QStringLiteral("-update.host"));
    const int nextStart = script->events.indexOf(QStringLiteral("+gateway.start"));
    EXPECT_LT(script->events.indexOf(QStringLiteral("-keys.env")), slowEnd);
    EXPECT_LT(slowEnd, nextStart);
}

TEST(RunAll, GatewayStartFailureCascadesThroughItsDependants)
{
    auto script = std::make_shared<FakeScript>();
    (*script)[DiagCheckID::GatewayStart] = {DiagStatus::Fail, QStringLiteral("could not start")};
    DiagRunner runner(optionsWith(script));
    await(runner.runAll());

    const std::map<QString, QString> skipped{
        {"gateway.health", "gateway.start"},
        {"database", "gateway.start"},
        {"webrtc.stack", "gateway.start"},
        {"webrtc.sfu_tcp", "webrtc.stack"},
        {"webrtc.ready_detail", "webrtc.stack"},
        {"webrtc.voice_rest", "webrtc.stack"},
        {"avatar.person_start", "webrtc.stack"},
        {"webrtc.list_rooms", "webrtc.sfu_tcp"},
        {"webrtc.create_verify", "webrtc.list_rooms"},
        {"webrtc.client_join", "webrtc.list_rooms"},
        {"webrtc.agent_join", "webrtc.list_rooms"},
        {"webrtc.media_stats", "webrtc.list_rooms"},
        {"webrtc.client_sequence", "webrtc.voice_rest"},
        {"webrtc.text_message", "webrtc.agent_join"},
    };
    for (const DiagResult &row : runner.results()) {
        const auto it = skipped.find(row.id());
        if (it != skipped.end()) {
            EXPECT_EQ(row.status, DiagStatus::Skip) << row.id().toStdString();
            EXPECT_EQ(row.detail, QStringLiteral("Skipped — ") + it->second + QStringLiteral(" did not pass"))
                << row.id().toStdString();
        } else if (row.checkID == DiagCheckID::GatewayStart) {
            EXPECT_EQ(row.status, DiagStatus::Fail);
        } else {
            EXPECT_EQ(row.status, DiagStatus::Pass) << row.id().toStdString();
        }
    }
    EXPECT_EQ(runner.skipCount(), 14);
    EXPECT_EQ(script->events.last(), QStringLiteral("-ports.cleanup")) << "the teardown still runs, last";
    EXPECT_EQ(runner.lastError(), QStringLiteral("Duvo gateway start: could not start"));
}

TEST(RunAll, StopOnFailAfterTheFirstBatchSkipsEverythingElse)
{
    auto script = std::make_shared<FakeScript>();
    (*script)[DiagCheckID::OpenaiHTTP] = {DiagStatus::Fail, QStringLiteral("HTTP 401")};
    DiagRunner runner(optionsWith(script));
    runner.setStopOnFail(true);
    await(runner.runAll());

    int stopSkips = 0;
    for (const DiagResult &row : runner.results()) {
        if (catalogueIndex(row.checkID) < 4) {
            EXPECT_NE(row.status, DiagStatus::Skip);
            continue;
        }
        EXPECT_EQ(row.status, DiagStatus::Skip) << row.id().toStdString();
        EXPECT_EQ(row.detail, QStringLiteral("Skipped — stop on fail"));
        EXPECT_EQ(row.latencyMs, 0);
        ++stopSkips;
    }
    EXPECT_EQ(stopSkips, 23);
    EXPECT_EQ(script->calls, 4);
    EXPECT_FALSE(script->events.contains(QStringLiteral("+ports.cleanup")));
    EXPECT_FALSE(runner.isRunningAll());
    EXPECT_GT(runner.elapsedSeconds(), 0.0);
    EXPECT_EQ(runner.lastError(), QStringLiteral("OpenAI REST: HTTP 401"));
}

TEST(RunAll, StopOnFailWithTheOnlyFailureInTheLastBatchSkipsOnlyTheTeardown)
{
    auto script = std::make_shared<FakeScript>();
    (*script)[DiagCheckID::WebrtcMediaStats] = {DiagStatus::Fail, QStringLiteral("0 bps")};
    DiagRunner runner(optionsWith(script));
    runner.setStopOnFail(true);
    await(runner.runAll());
    EXPECT_EQ(runner.skipCount(), 1);
    EXPECT_EQ(runner.result(DiagCheckID::PortsCleanup).detail, QStringLiteral("Skipped — stop on fail"));
    EXPECT_EQ(script->calls, 26);
}

TEST(RunAll, StopOnFailSwitchedOnDuringABatchStopsAtItsEnd)
{
    auto script = std::make_shared<FakeScript>();
    (*script)[DiagCheckID::QueryBasic] = {DiagStatus::Fail, QStringLiteral("HTTP 500")};
    script->hold(DiagCheckID::VoiceWS);
    DiagRunner runner(optionsWith(script));
    auto task = runner.runAll();
    ASSERT_TRUE(spinUntil([&] { return runner.result(DiagCheckID::QueryBasic).status == DiagStatus::Fail; }));
    EXPECT_EQ(runner.result(DiagCheckID::VoiceWS).status, DiagStatus::Running);
    runner.setStopOnFail(true);
    script->release(DiagCheckID::VoiceWS);
    await(std::move(task));
    EXPECT_EQ(runner.result(DiagCheckID::VoiceWS).status, DiagStatus::Pass) << "the batch finishes";
    EXPECT_EQ(runner.result(DiagCheckID::GatewayHealth).detail, QStringLiteral("Skipped — stop on fail"));
    EXPECT_EQ(script->calls, 8);
}

TEST(RunAll, SecondCallDuringARunChangesNothing)
{
    auto script = std::make_shared<FakeScript>();
    script->fallback.delay = 5ms;
    DiagRunner runner(optionsWith(script));
    auto first = runner.runAll();
    ASSERT_TRUE(runner.isRunningAll());
    const QList<DiagResult> before = runner.results();
    int resets = 0;
    QObject::connect(&runner, &DiagRunner::resultsChanged, [&] {
        if (runner.pendingCount() == 27)
            ++resets;
    });
    auto second = runner.runAll();
    EXPECT_TRUE(second.isReady()) << "returns at once";
    EXPECT_EQ(runner.results(), before);
    EXPECT_EQ(resets, 0);
    await(std::move(first));
    EXPECT_EQ(script->calls, 27);
}

TEST(RunAll, NewRunForgetsThePreviousRun)
{
    auto script = std::make_shared<FakeScript>();
    (*script)[DiagCheckID::KeysEnv] = {DiagStatus::Fail, QStringLiteral("No keys")};
    // The runner's clock moves a second whenever a check starts, and only then.
    script->manualNow = std::chrono::steady_clock::now();
    FakeScript *clock = script.get();
    script->onStart = [clock](DiagCheckID) { *clock->manualNow += 1s; };
    DiagRunner runner(optionsWith(script));
    await(runner.runAll());
    EXPECT_FALSE(runner.lastError().isEmpty());
    EXPECT_GE(runner.elapsedSeconds(), 1.0);

    script->onStart = nullptr;
    (*script)[DiagCheckID::KeysEnv] = {DiagStatus::Pass, QStringLiteral("keys"), QString(), 40ms};
    auto task = runner.runAll();
    EXPECT_EQ(runner.lastError(), QString());
    EXPECT_EQ(runner.result(DiagCheckID::Database), DiagResult::notRun(DiagCheckID::Database));
    EXPECT_EQ(runner.elapsedSeconds(), 0.0);
    await(std::move(task));
    EXPECT_EQ(runner.failedCount(), 0);
}

TEST(RunAll, ATimedOutCheckHoldsBackTheTeardown)
{
    auto script = std::make_shared<FakeScript>();
    // 60 s timeout = 6 s at 100 ms per second; the body would take far longer.
    // Every other check keeps at least 1 s for its 2 ms body.
    (*script)[DiagCheckID::WebrtcTextMessage] = {DiagStatus::Pass, QStringLiteral("never"), QString(), 60s};
    DiagRunner runner(optionsWith(script, 100ms));
    await(runner.runAll());
    EXPECT_EQ(runner.result(DiagCheckID::WebrtcTextMessage).detail, QStringLiteral("Timed out after 60s"));
    const int timedOutEnd = script->events.indexOf(QStringLiteral("+ports.cleanup"));
    EXPECT_EQ(timedOutEnd, script->events.size() - 2);
    EXPECT_GE(*runner.result(DiagCheckID::WebrtcTextMessage).latencyMs, 6000);
    EXPECT_EQ(runner.result(DiagCheckID::PortsCleanup).status, DiagStatus::Pass);
}
