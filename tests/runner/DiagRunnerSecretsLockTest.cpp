// Run All with the real check bodies and the app's own key source while
// another program holds the secrets file's lock and legacy keys wait in the
// settings to be moved into the file. Every check and every row written reads
// the keys; none of those reads may wait for the lock on the window's thread.
#include "app/AppServices.h"
#include "runner/DiagRunner.h"
#include "services/secrets/KeySource.h"

#include "fixtures/SettingsLockHolder.h"
#include "support/EventLoopChecker.h"
#include "support/IsolatedSupervisors.h"
#include "support/LoopbackEndpoints.h"
#include "support/SecretsTestSupport.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace velk;
using namespace velk::test;

TEST(SecretsLockRunAll, AHeldLockNeverStallsTheWindowWhileLegacyKeysWait)
{
    resetSecretsAndSettings();
    const QString openAI = QStringLiteral("sk-standin-openai-7Qm2Xv9Lp4Rt8Wz1");
    const QString openRouter = QStringLiteral("sk-or-v1-standin-3Hk8Nd5J6cTq");
    {
        QSettings settings = appSettings();
        settings.setValue(QStringLiteral("velk.openAIAPIKey"), openAI);
        settings.setValue(QStringLiteral("velk.openRouterAPIKey"), openRouter);
        settings.sync();
    }
    auto store = std::make_shared<MCPEnvStore>();
    // Far shorter than the app's 2 s, to keep the test short: any wait for
    // the lock on the window's thread shows all the same.
    store->lockWaitMs = 250;
    const int other = ::open(QFile::encodeName(store->lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);

    const quint16 closed = closedLoopbackPort();
    const LocalPorts ports{closed, closedLoopbackPort(), closedLoopbackPort()};
    DiagRunnerOptions options;
    options.endpoints = loopbackEndpoints(closed);
    options.gatewayPort = ports.gateway;
    options.sfuPort = ports.sfu;
    options.agentPort = ports.agent;
    options.services.keys = std::make_shared<SecretsFileKeys>(store);
    options.services.gateway = std::make_unique<LocalGatewayManager>(isolatedGateway(closed));
    options.services.voiceStack = std::make_unique<VoiceWebRTCStackManager>(isolatedVoiceStack(ports));

    EventLoopChecker loop;
    DiagRunner runner(withAppServices(std::move(options)));
    runner.setStartGatewayIfNeeded(false);
    runner.setStartWebRTCStack(false);
    await(runner.runAll());
    EXPECT_TRUE(loop.keptTurning());
    ::close(other);
    EXPECT_EQ(runner.finishedCount(), kCheckCount);

    // The keys were used all the same: found, shown masked, sent.
    EXPECT_EQ(runner.keySummary(),
              QStringLiteral("OpenAI sk-stan\u20268Wz1 \u00b7 OpenRouter sk-or-v\u20266cTq \u00b7 "
                             "LiveAvatar missing"));
    EXPECT_EQ(runner.result(DiagCheckID::OpenaiHTTP).detail,
              QStringLiteral("Connection refused (127.0.0.1:%1)").arg(closed));
    EXPECT_EQ(runner.result(DiagCheckID::OpenRouterHTTP).detail,
              QStringLiteral("Connection refused (127.0.0.1:%1)").arg(closed));
    // They wait in the settings until the file holds them.
    EXPECT_FALSE(readBytes(secretsPath()).contains("standin"));
    EXPECT_TRUE(appSettings().contains(QStringLiteral("velk.openAIAPIKey")));
    EXPECT_TRUE(appSettings().contains(QStringLiteral("velk.openRouterAPIKey")));
    resetSecretsAndSettings();
}

namespace {

// The app's start: the runner reads the keys (moving legacy ones into the
// secrets file) before the window shows.
std::unique_ptr<DiagRunner> startRunner()
{
    const quint16 closed = closedLoopbackPort();
    const LocalPorts ports{closed, closedLoopbackPort(), closedLoopbackPort()};
    DiagRunnerOptions options;
    options.endpoints = loopbackEndpoints(closed);
    options.gatewayPort = ports.gateway;
    options.sfuPort = ports.sfu;
    options.agentPort = ports.agent;
    options.services.keys = std::make_shared<SecretsFileKeys>();
    options.services.gateway = std::make_unique<LocalGatewayManager>(isolatedGateway(closed));
    options.services.voiceStack = std::make_unique<VoiceWebRTCStackManager>(isolatedVoiceStack(ports));
    return std::make_unique<DiagRunner>(withAppServices(std::move(options)));
}

} // namespace

// Legacy keys wait in the settings while another program holds the settings
// file's lock: the start moves them into the secrets file without waiting for
// that lock, and a later start, with the lock free, drops the settings.
TEST(SecretsLockRunAll, AHeldSettingsLockNeverStallsTheStart)
{
    resetSecretsAndSettings();
    const QString openAI = QStringLiteral("sk-standin-openai-7Qm2Xv9Lp4Rt8Wz1");
    const QString openRouter = QStringLiteral("sk-or-v1-standin-3Hk8Nd5J6cTq");
    {
        QSettings settings = appSettings();
        settings.setValue(QStringLiteral("velk.openAIAPIKey"), openAI);
        settings.setValue(QStringLiteral("velk.openRouterAPIKey"), openRouter);
        settings.sync();
    }
    const QString summary = QStringLiteral("OpenAI sk-stan\u20268Wz1 \u00b7 OpenRouter sk-or-v\u20266cTq \u00b7 "
                                           "LiveAvatar missing");
    const QByteArray moved = kHeader + "OPENROUTER_API_KEY=" + openRouter.toUtf8()
        + "\nOPENAI_API_KEY=" + openAI.toUtf8() + "\n";
    {
        // Lets go by itself after 10 s, so a start that waits for it ends too.
        SettingsLockHolder other(std::chrono::seconds(10));
        ASSERT_TRUE(other.holds()) << other.failure().toStdString();
        const auto runner = startRunner();
        EXPECT_TRUE(other.holds()) << "the start waited for the settings lock";
        EXPECT_EQ(runner->keySummary(), summary);
        EXPECT_EQ(readBytes(secretsPath()).toStdString(), moved.toStdString());
        EXPECT_TRUE(appSettings().contains(QStringLiteral("velk.openAIAPIKey")));
        EXPECT_TRUE(appSettings().contains(QStringLiteral("velk.openRouterAPIKey")));
    }

    const auto runner = startRunner();
    EXPECT_EQ(runner->keySummary(), summary);
    EXPECT_EQ(readBytes(secretsPath()).toStdString(), moved.toStdString());
    EXPECT_TRUE(appSettings().allKeys().isEmpty()) << appSettings().allKeys().join(QLatin1Char(' ')).toStdString();
    resetSecretsAndSettings();
}
