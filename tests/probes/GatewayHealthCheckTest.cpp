// The runner's gateway.health check, wired to the probe, against the
// stand-in gateway.
#include "runner/DiagRunner.h"

#include "fixtures/StandInGateway.h"
#include "support/TestSupport.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

DiagRunnerOptions optionsFor(const StandInGateway &gateway)
{
    DiagRunnerOptions options;
    options.gatewayPort = gateway.port();
    return options;
}

TEST(GatewayHealthCheck, PassesTheProbeResultThrough)
{
    StandInGateway gateway;
    ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();
    DiagRunner runner(optionsFor(gateway));
    EXPECT_EQ(runner.gatewayBaseURL(), gateway.baseURL());

    // The body is given as a string that contains JSON, not as a nested object, so the row's log
    // can be compared with it character by character.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /health"),
                                 QJsonObject{{QStringLiteral("status"), 200}, {QStringLiteral("body"), QStringLiteral(R"({"status":"ok","build":"42"})")}}));
    await(runner.run(DiagCheckID::GatewayHealth));
    DiagResult row = runner.result(DiagCheckID::GatewayHealth);
    EXPECT_EQ(row.status, DiagStatus::Pass);
    EXPECT_EQ(row.detail, QStringLiteral("status=ok build=42"));
    EXPECT_EQ(row.log, QStringLiteral(R"({"status":"ok","build":"42"})"));
    EXPECT_TRUE(row.latencyMs.has_value());

    // Setting the same route again replaces the reply, and the same runner is used on, so this
    // also shows that a second run overwrites the row of the first.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /health"),
                                 QJsonObject{{QStringLiteral("status"), 503}, {QStringLiteral("body"), QStringLiteral("busy")}}));
    await(runner.run(DiagCheckID::GatewayHealth));
    row = runner.result(DiagCheckID::GatewayHealth);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, QStringLiteral("HTTP 503"));
    EXPECT_EQ(row.log, QStringLiteral("busy"));
    // Only the end of the runner's error is compared; it has to close with the row's detail.
    EXPECT_TRUE(runner.lastError().endsWith(QLatin1String(": HTTP 503"))) << runner.lastError().toStdString();
}

TEST(GatewayHealthCheck, NoGatewayFailsWithTheTransferError)
{
    // The port comes from a gateway that is gone again at the end of the inner block. It was free
    // to bind a moment ago and nothing listens there now, so the connect is refused at once
    // instead of running into a timeout.
    quint16 port = 0;
    {
        StandInGateway gone;
        ASSERT_TRUE(gone.isRunning()) << gone.error().toStdString();
        port = gone.port();
    }
    DiagRunnerOptions options;
    options.gatewayPort = port;
    DiagRunner runner(options);
    await(runner.run(DiagCheckID::GatewayHealth));
    const DiagResult row = runner.result(DiagCheckID::GatewayHealth);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, QStringLiteral("Connection refused"));
    EXPECT_TRUE(row.log.isEmpty());
}

TEST(GatewayHealthCheck, CheckTimeoutAbortsTheRequest)
{
    StandInGateway gateway;
    ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();
    // A hanging route takes the request and never answers, so only a timeout can end the run.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /health"), QJsonObject{{QStringLiteral("hang"), true}}));
    DiagRunnerOptions options = optionsFor(gateway);
    // The check's 10 s last 300 ms here, well before the probe's own 5 s.
    options.timeoutSecond = 30ms;
    DiagRunner runner(options);
    await(runner.run(DiagCheckID::GatewayHealth));
    const DiagResult row = runner.result(DiagCheckID::GatewayHealth);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    // The detail names the nominal 10 s of the check, not the 300 ms that really passed, because
    // the scaled second changes the waiting and not the wording.
    EXPECT_EQ(row.detail, QStringLiteral("Timed out after 10s"));
    ASSERT_TRUE(row.latencyMs.has_value());
    // Anything under 4 s rules out that the probe's own 5 s limit ended the request.
    EXPECT_LT(*row.latencyMs, 4000);
    // The gateway saw the client let go of the request.
    EXPECT_TRUE(spinUntil([&] {
        // The gateway notices the closed connection a little later than the runner returns, hence
        // the polling. Exactly one entry also shows that the request was not repeated.
        const auto seen = gateway.requests(QStringLiteral("GET"), QStringLiteral("/health"));
        return seen.size() == 1 && seen.first().value(QLatin1StringView("outcome")).toString() == QLatin1String("client-closed");
    }, 5s));
}

} // namespace
