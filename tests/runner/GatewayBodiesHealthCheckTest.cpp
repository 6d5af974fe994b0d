// The runner's gateway.health check, wired to the probe, against the
// stand-in gateway.
#include "app/AppServices.h"
#include "runner/DiagRunner.h"

#include "fixtures/StandInGateway.h"
#include "probes/gateway/GatewayProbes.h"
#include "support/ProbeTestSupport.h"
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
    DiagRunner runner(withAppServices(optionsFor(gateway)));
    EXPECT_EQ(runner.gatewayBaseURL(), gateway.baseURL());

    ASSERT_TRUE(
        gateway.setRoute(QStringLiteral("GET /health"),
                         QJsonObject{{QStringLiteral("status"), 200},
                                     {QStringLiteral("body"), QStringLiteral(R"({"status":"ok","build":"42"})")}}));
    await(runner.run(DiagCheckID::GatewayHealth));
    DiagResult row = runner.result(DiagCheckID::GatewayHealth);
    EXPECT_EQ(row.status, DiagStatus::Pass);
    EXPECT_EQ(row.detail, QStringLiteral("status=ok build=42"));
    EXPECT_EQ(row.log, QStringLiteral(R"({"status":"ok","build":"42"})"));
    EXPECT_TRUE(row.latencyMs.has_value());

    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /health"),
                                 QJsonObject{{QStringLiteral("status"), 503},
                                             {QStringLiteral("body"), QStringLiteral("busy")}}));
    await(runner.run(DiagCheckID::GatewayHealth));
    row = runner.result(DiagCheckID::GatewayHealth);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, QStringLiteral("HTTP 503"));
    EXPECT_EQ(row.log, QStringLiteral("busy"));
    EXPECT_TRUE(runner.lastError().endsWith(QLatin1String(": HTTP 503"))) << runner.lastError().toStdString();
}

TEST(GatewayHealthCheck, TokensAndUrlQueriesInTheReplyNeverReachTheRow)
{
    StandInGateway gateway;
    ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();
    DiagRunner runner(withAppServices(optionsFor(gateway)));
    ASSERT_TRUE(gateway.setRoute(
        QStringLiteral("GET /health"),
        QJsonObject{{QStringLiteral("status"), 503},
                    {QStringLiteral("body"),
                     QStringLiteral(
                         R"({"status":"down","refresh_token":"r-1","see":"http://h/x?access_token=abc"})")}}));
    await(runner.run(DiagCheckID::GatewayHealth));
    const DiagResult row = runner.result(DiagCheckID::GatewayHealth);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.log,
              QStringLiteral(R"({"status":"down","refresh_token":"<redacted 3 chars>","see":"http://h/x?…"})"));
    EXPECT_FALSE(runner.markdownReport().contains(QLatin1String("r-1")));
}

TEST(GatewayHealthCheck, ReplyCutOffMidBodyFailsAsATransferError)
{
    StandInGateway gateway;
    ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();
    // The status line and 15 of the 100 promised bytes, then the connection closes.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /health"),
                                 QJsonObject{{QStringLiteral("raw"),
                                              QStringLiteral("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                             "Content-Length: 100\r\n\r\n{\"status\":\"ok\"}")}}));

    const ProbeOutcome probe = runProbe(DiagProbes::gatewayHealth(gateway.baseURL()));
    EXPECT_FALSE(probe.result) << "a cut-off reply must not be judged";
    EXPECT_EQ(probe.httpError, HttpError::Kind::Transport) << probe.what.toStdString();

    DiagRunner runner(withAppServices(optionsFor(gateway)));
    await(runner.run(DiagCheckID::GatewayHealth));
    const DiagResult row = runner.result(DiagCheckID::GatewayHealth);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, probe.what);
    EXPECT_TRUE(row.log.isEmpty());
}

TEST(GatewayHealthCheck, NoGatewayFailsWithTheTransferError)
{
    quint16 port = 0;
    {
        StandInGateway gone;
        ASSERT_TRUE(gone.isRunning()) << gone.error().toStdString();
        port = gone.port();
    }
    DiagRunnerOptions options;
    options.gatewayPort = port;
    DiagRunner runner(withAppServices(std::move(options)));
    await(runner.run(DiagCheckID::GatewayHealth));
    const DiagResult row = runner.result(DiagCheckID::GatewayHealth);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, QStringLiteral("Connection refused (127.0.0.1:%1)").arg(port));
    EXPECT_TRUE(row.log.isEmpty());
}

TEST(GatewayHealthCheck, CheckTimeoutAbortsTheRequest)
{
    StandInGateway gateway;
    ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /health"), QJsonObject{{QStringLiteral("hang"), true}}));
    DiagRunnerOptions options = optionsFor(gateway);
    // The check's 10 s last 300 ms here, well before the probe's own 5 s.
    options.timeoutSecond = 30ms;
    DiagRunner runner(withAppServices(std::move(options)));
    await(runner.run(DiagCheckID::GatewayHealth));
    const DiagResult row = runner.result(DiagCheckID::GatewayHealth);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, QStringLiteral("Timed out after 10s"));
    ASSERT_TRUE(row.latencyMs.has_value());
    EXPECT_LT(*row.latencyMs, 4000);
    // The gateway saw the client let go of the request.
    EXPECT_TRUE(spinUntil(
        [&] {
            const auto seen = gateway.requests(QStringLiteral("GET"), QStringLiteral("/health"));
            return seen.size() == 1
                && seen.first().value(QLatin1StringView("outcome")).toString() == QLatin1String("client-closed");
        },
        5s));
}

} // namespace
