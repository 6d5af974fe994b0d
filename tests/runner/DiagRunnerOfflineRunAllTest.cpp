// Run All with the real check bodies on a machine where nothing answers:
// both switches off, no keys, no gateway, every outside service on a closed
// loopback port. Every row must finish, with the prerequisite skips.
#include "app/AppServices.h"
#include "runner/DiagRunner.h"

#include "support/FakeKeys.h"
#include "support/IsolatedSupervisors.h"
#include "support/LoopbackEndpoints.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;

TEST(OfflineRunAll, EveryRowFinishesWithThePrerequisiteSkips)
{
    const quint16 closed = closedLoopbackPort();
    // Never the product's ports: the teardown frees them.
    const LocalPorts ports{closed, closedLoopbackPort(), closedLoopbackPort()};
    DiagRunnerOptions options;
    options.endpoints = loopbackEndpoints(closed);
    options.gatewayPort = ports.gateway;
    options.sfuPort = ports.sfu;
    options.agentPort = ports.agent;
    options.services.keys = std::make_shared<FakeKeys>();
    options.services.gateway = std::make_unique<LocalGatewayManager>(isolatedGateway(closed));
    options.services.voiceStack = std::make_unique<VoiceWebRTCStackManager>(isolatedVoiceStack(ports));
    DiagRunner runner(withAppServices(std::move(options)));
    runner.setStartGatewayIfNeeded(false);
    runner.setStartWebRTCStack(false);

    QElapsedTimer clock;
    clock.start();
    await(runner.runAll());
    EXPECT_LT(clock.elapsed(), 60000);
    EXPECT_FALSE(runner.isRunningAll());
    EXPECT_EQ(runner.finishedCount(), kCheckCount);

    for (const DiagResult &row : runner.results()) {
        SCOPED_TRACE(row.id().toStdString());
        EXPECT_TRUE(isFinished(row.status));
        EXPECT_FALSE(row.detail.isEmpty());
        // A check whose prerequisite did not pass is skipped with its name.
        for (DiagCheckID prerequisite : requiresPass(row.checkID)) {
            const DiagStatus before = runner.result(prerequisite).status;
            if (before == DiagStatus::Fail || before == DiagStatus::Skip) {
                EXPECT_EQ(row.status, DiagStatus::Skip);
                EXPECT_EQ(row.detail,
                          QStringLiteral("Skipped — ") + rawValue(prerequisite) + QStringLiteral(" did not pass"));
                break;
            }
        }
    }

    EXPECT_EQ(runner.result(DiagCheckID::UpdateHost).detail,
              QStringLiteral("Connection refused (127.0.0.1:%1)").arg(closed));
    EXPECT_EQ(runner.result(DiagCheckID::KeysEnv).detail,
              QStringLiteral("No keys in Application Support .env · LiveAvatar key missing (Person optional)"));
    EXPECT_EQ(runner.result(DiagCheckID::KeysEnv).status, DiagStatus::Fail);
    EXPECT_EQ(runner.result(DiagCheckID::OpenaiHTTP).detail, QStringLiteral("OPENAI_API_KEY missing"));
    EXPECT_EQ(runner.result(DiagCheckID::OpenRouterHTTP).detail, QStringLiteral("OPENROUTER_API_KEY missing"));
    EXPECT_EQ(runner.result(DiagCheckID::QueryBasic).detail, QStringLiteral("OPENROUTER_API_KEY missing"));
    EXPECT_EQ(runner.result(DiagCheckID::VoiceWS).detail, QStringLiteral("OPENAI_API_KEY missing"));
    EXPECT_EQ(runner.availableUpdateLabel(), std::nullopt);
}
