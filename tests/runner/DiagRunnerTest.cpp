#include "support/FakeBodies.h"
#include "support/LoopbackProxy.h"
#include "support/SilentServer.h"

#include "runner/DiagRunner.h"

#include "common/Http.h"
#include "support/TestSupport.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

TEST(Runner, FreshRunnerHasTwentySevenIdleRows)
{
    DiagRunner runner(optionsWith(std::make_shared<FakeScript>()));
    ASSERT_EQ(runner.results().size(), 27);
    for (int i = 0; i < 27; ++i) {
        const DiagResult &row = runner.results()[i];
        EXPECT_EQ(row, DiagResult::notRun(allChecks()[i]));
    }
    EXPECT_EQ(runner.pendingCount(), 27);
    EXPECT_EQ(runner.finishedCount(), 0);
    EXPECT_EQ(runner.passedCount() + runner.failedCount() + runner.skipCount(), 0);
    EXPECT_TRUE(runner.startGatewayIfNeeded());
    EXPECT_TRUE(runner.startWebRTCStack());
    EXPECT_FALSE(runner.stopOnFail());
    EXPECT_FALSE(runner.isRunningAll());
    EXPECT_EQ(runner.lastError(), QString());
    EXPECT_EQ(runner.elapsedSeconds(), 0.0);
    EXPECT_FALSE(runner.availableUpdateLabel());
    EXPECT_EQ(runner.gatewayBaseURL(), QStringLiteral("http://127.0.0.1:8741"));
    EXPECT_EQ(runner.results(DiagSection::Webrtc).size(), 12);
    EXPECT_EQ(runner.results(DiagSection::Teardown).first().checkID, DiagCheckID::PortsCleanup);
}

TEST(Runner, ARunnerHandedNoKeySourceSaysSoInsteadOfStarting)
{
    DiagRunnerOptions options = optionsWith(std::make_shared<FakeScript>());
    options.services.keys = nullptr;
    try {
        DiagRunner runner(std::move(options));
        FAIL() << "the runner started without a key source";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "The diagnostics runner was given no key source");
    }
}

TEST(Runner, SingleRunPassesThroughTheBodyOutcome)
{
    auto script = std::make_shared<FakeScript>();
    (*script)[DiagCheckID::Database] = {DiagStatus::Pass, QStringLiteral("ready"), QStringLiteral("a\nb"), 5ms};
    DiagRunner runner(optionsWith(script));

    std::vector<DiagStatus> seen;
    QObject::connect(&runner, &DiagRunner::rowChanged, [&](DiagCheckID id) {
        if (id == DiagCheckID::Database)
            seen.push_back(runner.result(id).status);
    });
    await(runner.run(DiagCheckID::Database));

    const DiagResult row = runner.result(DiagCheckID::Database);
    EXPECT_EQ(row.status, DiagStatus::Pass);
    EXPECT_EQ(row.detail, QStringLiteral("ready"));
    EXPECT_EQ(row.log, QStringLiteral("a\nb"));
    ASSERT_TRUE(row.latencyMs);
    EXPECT_GE(*row.latencyMs, 5);
    EXPECT_EQ(seen, (std::vector<DiagStatus>{DiagStatus::Running, DiagStatus::Pass}));
    EXPECT_FALSE(runner.runningElapsedSeconds(DiagCheckID::Database));
    // The single run owned the ticker: it is stopped and holds the run's duration.
    EXPECT_GE(runner.elapsedSeconds(), 0.005);
    EXPECT_EQ(runner.pendingCount(), 26);
}

TEST(Runner, DependencySkipWhenPrerequisiteFailedOrWasSkipped)
{
    auto script = std::make_shared<FakeScript>();
    (*script)[DiagCheckID::GatewayStart] = {DiagStatus::Fail, QStringLiteral("no gateway")};
    DiagRunnerOptions options = optionsWith(script);
    // A clock that stands still: a skip decided at once measures 0 ms.
    const auto frozen = std::chrono::steady_clock::now();
    options.clock = [frozen] { return frozen; };
    DiagRunner runner(std::move(options));

    await(runner.run(DiagCheckID::GatewayStart));
    const QString errorAfterStart = runner.lastError();
    EXPECT_EQ(errorAfterStart, QStringLiteral("Duvo gateway start: no gateway"));

    std::vector<DiagStatus> seen;
    QObject::connect(&runner, &DiagRunner::rowChanged, [&](DiagCheckID id) {
        if (id == DiagCheckID::GatewayHealth)
            seen.push_back(runner.result(id).status);
    });
    const int callsBefore = script->calls;
    await(runner.run(DiagCheckID::GatewayHealth));
    const DiagResult row = runner.result(DiagCheckID::GatewayHealth);
    EXPECT_EQ(row.status, DiagStatus::Skip);
    EXPECT_EQ(row.detail, QStringLiteral("Skipped — gateway.start did not pass"));
    EXPECT_EQ(row.log, QString());
    EXPECT_EQ(row.latencyMs, 0);
    EXPECT_EQ(seen, (std::vector<DiagStatus>{DiagStatus::Running, DiagStatus::Skip}));
    EXPECT_EQ(script->calls, callsBefore) << "the body must not run";
    EXPECT_EQ(runner.lastError(), errorAfterStart) << "a skip leaves lastError alone";

    // A skipped prerequisite skips too; the first failing prerequisite in order is named.
    await(runner.run(DiagCheckID::WebrtcStack));
    EXPECT_EQ(runner.result(DiagCheckID::WebrtcStack).detail, QStringLiteral("Skipped — gateway.start did not pass"));
    await(runner.run(DiagCheckID::WebrtcVoiceREST));
    EXPECT_EQ(runner.result(DiagCheckID::WebrtcVoiceREST).detail,
              QStringLiteral("Skipped — webrtc.stack did not pass"));
}

TEST(Runner, NoSkipWhilePrerequisiteIsIdleOrPassed)
{
    auto script = std::make_shared<FakeScript>();
    DiagRunner runner(optionsWith(script));
    await(runner.run(DiagCheckID::GatewayHealth)); // gateway.start idle
    EXPECT_EQ(runner.result(DiagCheckID::GatewayHealth).status, DiagStatus::Pass);
    await(runner.run(DiagCheckID::GatewayStart));
    await(runner.run(DiagCheckID::Database)); // gateway.start passed
    EXPECT_EQ(runner.result(DiagCheckID::Database).status, DiagStatus::Pass);
    EXPECT_EQ(script->calls, 3);
}

TEST(Runner, ThrownErrorBecomesFailedRowWithItsDescription)
{
    auto script = std::make_shared<FakeScript>();
    (*script)[DiagCheckID::OpenaiHTTP] =
        {DiagStatus::Pass, QStringLiteral("Connection refused"), QStringLiteral("lost"), 1ms, false, true};
    DiagRunner runner(optionsWith(script));
    await(runner.run(DiagCheckID::OpenaiHTTP));
    const DiagResult row = runner.result(DiagCheckID::OpenaiHTTP);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, QStringLiteral("Connection refused"));
    EXPECT_EQ(row.log, QString());
    EXPECT_EQ(runner.lastError(), QStringLiteral("OpenAI REST: Connection refused"));
}

TEST(Runner, FailedOutcomeSetsLastErrorAndPassKeepsIt)
{
    auto script = std::make_shared<FakeScript>();
    (*script)[DiagCheckID::GatewayHealth] = {DiagStatus::Fail, QStringLiteral("HTTP 503")};
    DiagRunner runner(optionsWith(script));
    await(runner.run(DiagCheckID::GatewayHealth));
    EXPECT_EQ(runner.lastError(), QStringLiteral("Gateway /health: HTTP 503"));
    await(runner.run(DiagCheckID::KeysEnv));
    EXPECT_EQ(runner.lastError(), QStringLiteral("Gateway /health: HTTP 503"));
}

namespace {

struct HttpBodyProbe {
    bool reachedServer = false;
    bool requestEndedByCancel = false;
    bool returned = false;
};

// Sends a request to `server` and waits, before its first suspension, until
// the server holds the request's connection. The runner starts the check's
// timeout only once the body first suspends, so the timeout always finds the
// request pending at the server, however late the HTTP thread connects.
QCoro::Task<CheckOutcome> httpBody(const SilentServer &server, QString url, std::shared_ptr<HttpBodyProbe> probe,
                                   CancelToken token)
{
    HttpRequest request;
    request.url = url;
    request.timeout = 60s;
    auto pending = httpSend(request, token);
    probe->reachedServer = spinUntil([&] { return server.accepted() == 1; }, 60s);
    try {
        const HttpReply reply = co_await std::move(pending);
        probe->returned = true;
        co_return CheckOutcome{DiagStatus::Pass, QStringLiteral("HTTP %1").arg(reply.status), QString()};
    } catch (const CancelledError &) {
        probe->requestEndedByCancel = true;
        probe->returned = true;
        throw;
    }
}

} // namespace

TEST(Runner, TimeoutCancelsTheBodyAndAbortsItsPendingRequest)
{
    SilentServer server;
    ASSERT_TRUE(server.isListening());
    auto probe = std::make_shared<HttpBodyProbe>();
    DiagRunnerOptions options;
    options.timeoutSecond = 20ms; // the 10 s timeout lasts 200 ms
    const QString url = server.url(QStringLiteral("/health"));
    options.body = [&server, url, probe](DiagCheckID, CancelToken token) {
        return httpBody(server, url, probe, std::move(token));
    };
    DiagRunner runner(withAppServices(std::move(options)));

    await(runner.run(DiagCheckID::GatewayHealth));

    const DiagResult row = runner.result(DiagCheckID::GatewayHealth);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, QStringLiteral("Timed out after 10s"));
    EXPECT_EQ(row.log, QString());
    ASSERT_TRUE(row.latencyMs);
    EXPECT_GE(*row.latencyMs, 200);
    EXPECT_EQ(runner.lastError(), QStringLiteral("Gateway /health: Timed out after 10s"));
    ASSERT_TRUE(probe->reachedServer) << "the request never reached the server";
    EXPECT_TRUE(probe->requestEndedByCancel);
    ASSERT_EQ(server.accepted(), 1);
    EXPECT_TRUE(spinUntil([&] { return server.disconnects() == 1; }, 5s)) << "the request was not aborted";
}

TEST(Runner, BodyThatIgnoresCancellationKeepsItsRowRunningUntilItReturns)
{
    auto script = std::make_shared<FakeScript>();
    // 10 s timeout = 200 ms; the body returns a pass after 100 "seconds" = 2 s,
    // long after the look at 300 ms however late the loop turns.
    (*script)[DiagCheckID::GatewayHealth] = {DiagStatus::Pass, QStringLiteral("late"), QString(), 2s, true};
    DiagRunner runner(optionsWith(script, 20ms));

    auto task = runner.run(DiagCheckID::GatewayHealth);
    spinFor(300ms);
    EXPECT_EQ(runner.result(DiagCheckID::GatewayHealth).status, DiagStatus::Running);
    auto running = runner.runningElapsedSeconds(DiagCheckID::GatewayHealth);
    ASSERT_TRUE(running);
    EXPECT_GE(*running, 0.3);
    await(std::move(task));

    const DiagResult row = runner.result(DiagCheckID::GatewayHealth);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, QStringLiteral("Timed out after 10s"));
    ASSERT_TRUE(row.latencyMs);
    EXPECT_GE(*row.latencyMs, 2000);
}

TEST(Runner, LongCheckWithinItsOwnTimeoutKeepsItsOutcome)
{
    auto script = std::make_shared<FakeScript>();
    // The text-message check has 60 s (6 s here); a body of 40 "seconds" stays
    // within it by 2 s, far more than a busy machine delays a turn of the loop.
    (*script)[DiagCheckID::WebrtcTextMessage] = {DiagStatus::Pass, QStringLiteral("clip ack"), QString(), 4s};
    (*script)[DiagCheckID::KeysEnv] = {DiagStatus::Pass, QStringLiteral("slow"), QString(), 4s};
    DiagRunner runner(optionsWith(script, 100ms));
    await(runner.run(DiagCheckID::WebrtcTextMessage));
    EXPECT_EQ(runner.result(DiagCheckID::WebrtcTextMessage).detail, QStringLiteral("clip ack"));
    EXPECT_GE(*runner.result(DiagCheckID::WebrtcTextMessage).latencyMs, 4000);
    // The same duration is beyond a 10 s check's limit.
    await(runner.run(DiagCheckID::KeysEnv));
    EXPECT_EQ(runner.result(DiagCheckID::KeysEnv).detail, QStringLiteral("Timed out after 10s"));
}

TEST(Runner, LatencyIsTruncatedToWholeMilliseconds)
{
    using namespace std::chrono;
    auto fakeNow = std::make_shared<steady_clock::time_point>(steady_clock::time_point{} + hours(1));
    DiagRunnerOptions options;
    options.clock = [fakeNow] { return *fakeNow; };
    struct Step {
        nanoseconds advance;
        qint64 expected;
    };
    const Step steps[] = {{nanoseconds(1'999'900), 1},
                          {nanoseconds(999'999), 0},
                          {nanoseconds(2'000'000), 2},
                          {nanoseconds(1'234'567'890), 1234}};
    auto advance = std::make_shared<nanoseconds>();
    options.body = [fakeNow, advance](DiagCheckID, CancelToken) -> QCoro::Task<CheckOutcome> {
        *fakeNow += *advance;
        return [](void) -> QCoro::Task<CheckOutcome> {
            co_return CheckOutcome{DiagStatus::Pass, QStringLiteral("ok"), {}};
        }();
    };
    DiagRunner runner(withAppServices(std::move(options)));
    for (const Step &s : steps) {
        *advance = s.advance;
        await(runner.run(DiagCheckID::KeysEnv));
        EXPECT_EQ(runner.result(DiagCheckID::KeysEnv).latencyMs, s.expected) << s.advance.count();
    }
}

TEST(Runner, ElapsedTickerRunsDuringASingleRunAndStopsAfter)
{
    auto script = std::make_shared<FakeScript>();
    // The body outlasts the look at 450 ms by far more than a busy machine delays the loop.
    (*script)[DiagCheckID::KeysEnv] = {DiagStatus::Pass, QStringLiteral("ok"), QString(), 2s};
    DiagRunner runner(optionsWith(script));
    int ticks = 0;
    QObject::connect(&runner, &DiagRunner::ticked, [&] { ++ticks; });

    auto task = runner.run(DiagCheckID::KeysEnv);
    EXPECT_FALSE(runner.runningElapsedSeconds(DiagCheckID::OpenaiHTTP)) << "idle check";
    spinFor(450ms);
    const auto mid = runner.runningElapsedSeconds(DiagCheckID::KeysEnv);
    ASSERT_TRUE(mid);
    EXPECT_GE(runner.elapsedSeconds(), 0.2);
    await(std::move(task));
    EXPECT_GE(ticks, 3);
    const double final = runner.elapsedSeconds();
    EXPECT_GE(final, 2.0);
    const int ticksAtEnd = ticks;
    spinFor(450ms);
    EXPECT_EQ(ticks, ticksAtEnd) << "the ticker must stop with the run";
    EXPECT_EQ(runner.elapsedSeconds(), final);
    EXPECT_FALSE(runner.runningElapsedSeconds(DiagCheckID::KeysEnv)) << "passed check";
}

TEST(Runner, RowsAndTheLastErrorNeverHoldTokens)
{
    auto script = std::make_shared<FakeScript>();
    (*script)[DiagCheckID::Database] = {DiagStatus::Fail, QStringLiteral(R"(reply {"session_token":"s3cr3t"})"),
                                        QStringLiteral("GET wss://h.example/v1?key=abc\n{\"token\":\"xyz\"}")};
    DiagRunner runner(optionsWith(script));
    await(runner.run(DiagCheckID::Database));
    const DiagResult row = runner.result(DiagCheckID::Database);
    EXPECT_EQ(row.detail, QStringLiteral(R"(reply {"session_token":"<redacted 6 chars>"})"));
    EXPECT_FALSE(row.log.contains(QLatin1String("abc")));
    EXPECT_FALSE(row.log.contains(QLatin1String("xyz")));
    EXPECT_FALSE(runner.lastError().contains(QLatin1String("s3cr3t")));
}

// A proxy variable whose value cannot be read sends the app directly; every
// check whose own requests would have taken it says so first in its log,
// also one whose body threw, and no other check does.
TEST(Runner, AnUnreadableProxyVariableIsToldInTheLogOfEveryCheckThatWouldHaveTakenIt)
{
    SystemProxyScope proxies(ProxyEnvironment::Variables{
        {QStringLiteral("https_proxy"), QStringLiteral("http://corp.user:S3cret@proxy.corp:99999")}});
    const QString notice = QStringLiteral(
        "Proxy setting https_proxy ignored (its port is not a number from 1 to 65535): connecting directly");
    auto script = std::make_shared<FakeScript>();
    script->fail(DiagCheckID::OpenaiHTTP, QStringLiteral("OpenAI returned HTTP 401"), QStringLiteral("{}"));
    (*script)[DiagCheckID::VoiceWS] = {DiagStatus::Pass, QStringLiteral("lookup failed"), QString(), 1ms, false, true};
    DiagRunner runner(optionsWith(script));
    await(runner.runAll());

    const QList<DiagCheckID> outside = {DiagCheckID::UpdateHost,      DiagCheckID::OpenaiHTTP,
                                        DiagCheckID::OpenRouterHTTP,  DiagCheckID::QueryBasic,
                                        DiagCheckID::VoiceWS,         DiagCheckID::LiveAvatarHTTP,
                                        DiagCheckID::LiveAvatarStart, DiagCheckID::LiveAvatarSpeakSession,
                                        DiagCheckID::HeyGenSignaling};
    for (const DiagCheckID id : allChecks()) {
        SCOPED_TRACE(rawValue(id).toStdString());
        const DiagResult row = runner.result(id);
        if (outside.contains(id))
            EXPECT_EQ(row.log.section(QLatin1Char('\n'), 0, 0), notice);
        else
            EXPECT_FALSE(row.log.contains(u"Proxy setting"));
        EXPECT_FALSE(row.log.contains(u"S3cret"));
    }
    EXPECT_EQ(runner.result(DiagCheckID::OpenaiHTTP).log, notice + QStringLiteral("\n{}"));
    EXPECT_EQ(runner.result(DiagCheckID::VoiceWS).log, notice);
}
