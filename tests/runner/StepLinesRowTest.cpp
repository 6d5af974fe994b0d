// What the voice supervisor's steps did for a check ends that check's row
// log, masked like the rest of it: webrtc.stack (its stack start) and
// ports.cleanup (its stop) through the runner and the real bodies, against
// a stand-in gateway and a recording voice supervisor.
#include "app/AppServices.h"
#include "runner/DiagRunner.h"

#include "common/SecretKeys.h"
#include "fixtures/StandInGateway.h"
#include "support/FakeKeys.h"
#include "support/FakeSupervisors.h"
#include "support/LoopbackEndpoints.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;

TEST(StepLinesRow, TheSupervisorsStepLinesEndTheRowsLogMasked)
{
    qputenv("VELK_STANDIN_EXIT_WITH_PARENT", "1");
    StandInGateway standIn;
    ASSERT_TRUE(standIn.isRunning()) << standIn.error().toStdString();
    const QString key = QStringLiteral("sk-proj-Step7Lines9Masked3Key");
    auto keys = std::make_shared<FakeKeys>();
    keys->openAIKey = key;
    auto gateway = std::make_unique<FakeGateway>();
    gateway->base = standIn.baseURL();
    auto voice = std::make_unique<FakeVoiceStack>();
    voice->ensureResult = true;
    voice->stepLines = {QStringLiteral("sent SIGTERM: python3 voice_agent.py start --openai-key=") + key
                        + QStringLiteral(" pid=77")};
    FakeVoiceStack *fake = voice.get();

    DiagRunnerOptions options;
    options.endpoints = loopbackEndpoints(closedLoopbackPort());
    // Never the product's ports: the teardown frees them.
    options.gatewayPort = closedLoopbackPort();
    options.sfuPort = closedLoopbackPort();
    options.agentPort = closedLoopbackPort();
    options.services.keys = keys;
    options.services.gateway = std::move(gateway);
    options.services.voiceStack = std::move(voice);
    DiagRunner runner(withAppServices(std::move(options)));
    runner.setStartGatewayIfNeeded(false);
    runner.setStartWebRTCStack(true);

    const QString line = QStringLiteral("sent SIGTERM: python3 voice_agent.py start --openai-key=")
        + secretkeys::mask(key) + QStringLiteral(" pid=77");
    const struct {
        DiagCheckID id;
        QString call;
    } checks[] = {
        {DiagCheckID::WebrtcStack, QStringLiteral("ensureStack %1 8").arg(key)},
        {DiagCheckID::PortsCleanup, QStringLiteral("stop true")},
    };
    for (const auto &check : checks) {
        SCOPED_TRACE(rawValue(check.id).toStdString());
        fake->calls.clear();
        await(runner.run(check.id));
        const DiagResult row = runner.result(check.id);
        EXPECT_TRUE(fake->calls.contains(check.call)) << fake->calls.join(QStringLiteral(", ")).toStdString();
        EXPECT_TRUE(row.log.endsWith(QLatin1Char('\n') + line)) << row.log.toStdString();
        EXPECT_FALSE(row.log.contains(key));
    }
    qunsetenv("VELK_STANDIN_EXIT_WITH_PARENT");
}
