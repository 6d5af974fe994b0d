// Every check of the catalogue through the real dispatch, with nothing
// listening, no keys and every outside service on a closed loopback port:
// each must reach its own body and no other.
#include "app/AppServices.h"
#include "runner/DiagRunner.h"

#include "support/FakeKeys.h"
#include "support/IsolatedSupervisors.h"
#include "support/LoopbackEndpoints.h"
#include "support/RecordingProbes.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace velk;
using namespace velk::test;

namespace {

struct Reached {
    DiagStatus status;
    QString detail;
    // Probe calls by name; the gateway's base address is appended by the test.
    QStringList probes;
    // Calls of probes that take no base address, as recorded.
    QStringList plainProbes = {};
};

std::map<DiagCheckID, Reached> expectations(const LocalPorts &ports)
{
    using enum DiagCheckID;
    std::map<DiagCheckID, Reached> table;
    // Nothing to launch: the supervisor says so at once.
    table[GatewayStart] = Reached{DiagStatus::Fail,
                                  QStringLiteral("VELK gateway not found (bundle Resources or services/velk-api)"),
                                  {QStringLiteral("storeStatus"), QStringLiteral("gatewayHealth"),
                                   QStringLiteral("storeStatus")}};
    table[GatewayHealth] = Reached{DiagStatus::Fail,
                                   QStringLiteral("Connection refused (127.0.0.1:PORT)"),
                                   {QStringLiteral("gatewayHealth")}};
    // A forced restart that finds nothing to launch, then the store probe.
    table[Database] = Reached{DiagStatus::Fail,
                              QStringLiteral("Connection refused (127.0.0.1:PORT)"),
                              {QStringLiteral("gatewayHealth"), QStringLiteral("storeStatus"),
                               QStringLiteral("storeStatus")}};
    table[UpdateHost] = Reached{DiagStatus::Fail, QStringLiteral("Connection refused (127.0.0.1:PORT)"), {}};
    table[KeysEnv] = Reached{DiagStatus::Fail,
                             QStringLiteral(
                                 "No keys in Application Support .env · LiveAvatar key missing (Person optional)"),
                             {}};
    table[OpenaiHTTP] = Reached{DiagStatus::Fail, QStringLiteral("OPENAI_API_KEY missing"), {}};
    table[OpenRouterHTTP] = Reached{DiagStatus::Fail, QStringLiteral("OPENROUTER_API_KEY missing"), {}};
    table[QueryBasic] = Reached{DiagStatus::Fail, QStringLiteral("OPENROUTER_API_KEY missing"), {}};
    table[VoiceWS] = Reached{DiagStatus::Fail, QStringLiteral("OPENAI_API_KEY missing"), {}};
    // The deeper checks' prologue: health, a start with nothing to launch, health again.
    for (DiagCheckID id :
         {WebrtcSFUTCP, WebrtcReadyDetail, WebrtcListRooms, WebrtcVoiceREST, WebrtcCreateVerify, WebrtcClientSequence,
          WebrtcClientJoin, WebrtcAgentJoin, WebrtcMediaStats, WebrtcTextMessage})
        table[id] = Reached{DiagStatus::Skip,
                            QStringLiteral("Skipped \u2014 Duvo gateway not healthy"),
                            {QStringLiteral("gatewayHealth"), QStringLiteral("gatewayHealth")}};
    // No OpenAI key: nothing is asked.
    table[WebrtcStack] = Reached{DiagStatus::Fail, QStringLiteral("OPENAI_API_KEY missing"), {}};
    // Nothing listens on the (injected) ports; the teardown calls no probe.
    table[PortsCleanup] =
        Reached{DiagStatus::Pass,
                QStringLiteral("Ports %1/%2/%3 clear").arg(ports.gateway).arg(ports.sfu).arg(ports.agent),
                {}};
    table[KeysLiveAvatar] = Reached{DiagStatus::Skip,
                                    QStringLiteral("No HEYGEN_API_KEY \u2014 add from 127.0.0.1 for Person avatar"),
                                    {}};
    const QString noAvatarKey = QStringLiteral("Skipped \u2014 no LiveAvatar key (Person optional)");
    table[LiveAvatarHTTP] = Reached{DiagStatus::Skip, noAvatarKey, {}};
    table[LiveAvatarStart] = Reached{DiagStatus::Skip, noAvatarKey, {}};
    table[LiveAvatarSpeakSession] = Reached{DiagStatus::Skip, noAvatarKey, {}};
    // The key test comes before the prologue: no health look.
    table[AvatarPersonStart] = Reached{DiagStatus::Skip, noAvatarKey, {}};
    // The signalling host's port is the closed one: the TCP step fails (its detail holds the port).
    table[HeyGenSignaling] = Reached{
        DiagStatus::Fail,
        QStringLiteral(
            "Cannot reach 127.0.0.1:PORT (errno 111). DNS/firewall may block Person lipsync; IT can allowlist wss://127.0.0.1."),
        {},
        {QStringLiteral("heyGenSignalingProbe")}};
    return table;
}

} // namespace

TEST(Dispatch, EveryCheckReachesItsOwnBody)
{
    const quint16 port = closedLoopbackPort();
    // Never the product's ports: the teardown would free them.
    const LocalPorts ports{port, closedLoopbackPort(), closedLoopbackPort()};
    const auto table = expectations(ports);
    ASSERT_EQ(int(table.size()), kCheckCount);

    for (DiagCheckID id : allChecks()) {
        SCOPED_TRACE(rawValue(id).toStdString());
        DiagRunnerOptions options;
        options.endpoints = loopbackEndpoints(port);
        auto recording = std::make_unique<RecordingProbes>(options.endpoints);
        RecordingProbes *probes = recording.get();
        options.gatewayPort = port;
        options.sfuPort = ports.sfu;
        options.agentPort = ports.agent;
        options.services.keys = std::make_shared<FakeKeys>();
        options.services.probes = std::move(recording);
        // Supervisors with nothing to launch; the gateway's with short pauses.
        LocalGatewayManagerOptions gateway = isolatedGateway(port);
        gateway.bounds = GatewaySupervisorBounds{}.scaled(0.01);
        options.services.gateway = std::make_unique<LocalGatewayManager>(gateway);
        options.services.voiceStack = std::make_unique<VoiceWebRTCStackManager>(isolatedVoiceStack(ports));
        DiagRunner runner(withAppServices(std::move(options)));

        await(runner.run(id));

        const Reached &expected = table.at(id);
        const DiagResult row = runner.result(id);
        EXPECT_EQ(row.status, expected.status);
        EXPECT_EQ(row.detail,
                  QString(expected.detail).replace(QStringLiteral(":PORT"), QStringLiteral(":%1").arg(port)));
        QStringList expectedCalls;
        for (const QString &probe : expected.probes)
            expectedCalls << probe + QLatin1Char(' ') + runner.gatewayBaseURL();
        expectedCalls << expected.plainProbes;
        EXPECT_EQ(probes->calls, expectedCalls);
    }
}
