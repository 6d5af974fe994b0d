// The /voice/ready reply: decoding, the one-line summary, and fetchReady()
// against a real HTTP server.
#include "services/voice/VoiceReadyStatus.h"
#include "services/voice/VoiceWebRTCStackManager.h"

#include "support/LoopbackHttpServer.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

// Rows that pair a raw reply body with its expected summary feed one parameterised test, while
// plain tests pin the decoding rules, the equality and the rounding of deadlines. The fetch tests
// drive a VoiceWebRTCStackManager whose gateway port is that of a loopback server, so a reply
// passes through HTTP and decoding before it is published as readyStatus. optionsFor() needs that
// port, so each server is made before its manager.
struct SummaryCase {
    const char *body;
    const char *summary;
};

// Carries no state of its own; each row of the table becomes a separate test, so one wrong summary
// does not hide the others.
class VoiceReadySummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(VoiceReadySummary, DecodesAndSummarises)
{
    const SummaryCase c = GetParam();
    // The body is streamed on failure because parameterised tests are told apart only by their
    // index.
    EXPECT_EQ(decodeVoiceReady(QByteArray(c.body)).summary(), QString::fromUtf8(c.summary)) << c.body;
}

// The rows fix an order of precedence. A true ready wins even over a detail; without it a detail
// is shown as it stands, a lone space included. With neither, the first step not yet reached names
// the summary: configured and reachable but no OpenAI flag gives "OpenAI key required". With every
// step reached and ready still absent, the stack counts as starting.
INSTANTIATE_TEST_SUITE_P(
    Table, VoiceReadySummary,
    ::testing::Values(
        SummaryCase{"{}", "WebRTC not configured"}, SummaryCase{R"({"ready":true})", "WebRTC gateway ready"},
        SummaryCase{R"({"ready":true,"detail":"x"})", "WebRTC gateway ready"}, SummaryCase{R"({"detail":" "})", " "},
        SummaryCase{R"({"livekit_configured":true})", "Starting WebRTC SFU\u2026"},
        SummaryCase{R"({"livekit_configured":true,"livekit_reachable":true})", "OpenAI key required"},
        SummaryCase{R"({"livekit_configured":true,"livekit_reachable":true,"openai_configured":true})",
                    "Agent offline"},
        SummaryCase{
            R"({"livekit_configured":true,"livekit_reachable":true,"openai_configured":true,"agent_ready":true})",
            "Starting WebRTC stack\u2026"},
        SummaryCase{
            R"({"ready":true,"livekit_configured":true,"livekit_reachable":true,"openai_configured":true,"agent_ready":false,"detail":"agent offline"})",
            "WebRTC gateway ready"},
        SummaryCase{
            R"({"livekit_configured":true,"livekit_reachable":true,"openai_configured":true,"agent_ready":false,"detail":"agent offline"})",
            "agent offline"},
        SummaryCase{"[1,2]", "WebRTC not configured"}));

TEST(VoiceReadyStatus, FieldsAsTheReplyRulesSay)
{
    const VoiceReadyStatus only = decodeVoiceReady(R"({"ready":true})");
    EXPECT_TRUE(only.ready);
    // Flags missing from the reply stay false, and none is inferred from ready.
    EXPECT_FALSE(only.gateway || only.livekitConfigured || only.livekitReachable || only.openaiConfigured
                 || only.agentReady);
    EXPECT_EQ(only.detail, QString());
    // The default address applies when the reply has no livekit_url key.
    EXPECT_EQ(only.livekitURL, QStringLiteral("ws://127.0.0.1:7880"));

    // Only JSON booleans count; camel-case keys are not read.
    const VoiceReadyStatus loose = decodeVoiceReady(
        R"({"ready":"true","gateway":null,"agent_ready":1,"livekitReachable":true,"detail":5,"livekit_url":7880})");
    // Each value here has the wrong type or the wrong key, and each falls back to its default
    // without failing the decode, so the result equals the empty status.
    EXPECT_EQ(loose, VoiceReadyStatus::empty());

    // A string that is present but empty is kept and does not turn into the default address,
    // unlike a missing key.
    EXPECT_EQ(decodeVoiceReady(R"({"livekit_url":""})").livekitURL, QString());
    EXPECT_EQ(decodeVoiceReady("[]"), VoiceReadyStatus::empty());

    const VoiceReadyStatus all = decodeVoiceReady(
        R"({"gateway":true,"livekit_configured":true,"livekit_reachable":true,"openai_configured":true,"agent_ready":true,"ready":true,"detail":"d","livekit_url":"ws://h:1"})");
    EXPECT_TRUE(all.gateway && all.livekitConfigured && all.livekitReachable && all.openaiConfigured && all.agentReady
                && all.ready);
    EXPECT_EQ(all.detail, QStringLiteral("d"));
    EXPECT_EQ(all.livekitURL, QStringLiteral("ws://h:1"));
}

// An array decodes to the empty status, yet a bare scalar throws just as broken JSON does. The
// quoted word and null are valid JSON, so valid syntax alone is not enough.
TEST(VoiceReadyStatus, BareScalarsAndNonJsonDoNotDecode)
{
    for (const char *body : {"true", "\"ready\"", "3", "null", "", "{", "not json"})
        EXPECT_THROW(decodeVoiceReady(QByteArray(body)), VoiceReadyDecodeError) << body;
}

TEST(VoiceReadyStatus, EqualityComparesCanonicalText)
{
    // "é" precomposed and as e + combining acute accent.
    EXPECT_EQ(VoiceReadyStatus::failure(QString::fromUtf8("caf\u00e9")),
              VoiceReadyStatus::failure(QString::fromUtf8("cafe\u0301")));
    EXPECT_NE(VoiceReadyStatus::failure(QStringLiteral("a")), VoiceReadyStatus::failure(QStringLiteral("b")));
    const VoiceReadyStatus failed = VoiceReadyStatus::failure(QStringLiteral("boom"));
    EXPECT_EQ(failed.summary(), QStringLiteral("boom"));
    EXPECT_EQ(failed.livekitURL, QStringLiteral("ws://127.0.0.1:7880"));
}

// Names the gateway port and leaves the locations empty; everything else keeps its default.
VoiceStackOptions optionsFor(quint16 gatewayPort)
{
    VoiceStackOptions options;
    options.gatewayPort = gatewayPort;
    options.locations = GatewayLocations{};
    return options;
}

TEST(FetchReady, PublishesWhatA200ReplyHolds)
{
    LoopbackHttpServer server;
    VoiceWebRTCStackManager manager(optionsFor(server.port()));
    int published = 0;
    QObject::connect(&manager, &VoiceWebRTCStackManager::readyStatusChanged, [&] { ++published; });

    server.respond(QStringLiteral("/voice/ready"), 200, R"({"ready":true,"detail":"x"})");
    auto status = await(manager.fetchReady());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->ready);
    EXPECT_EQ(manager.readyStatus(), *status);
    // The counter proves that one fetch emits the change signal exactly once, not once per field.
    EXPECT_EQ(published, 1);

    // An array is the empty status, published as well.
    server.respond(QStringLiteral("/voice/ready"), 200, "[]");
    status = await(manager.fetchReady());
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, VoiceReadyStatus::empty());
    EXPECT_EQ(manager.readyStatus(), VoiceReadyStatus::empty());
    EXPECT_EQ(published, 2);
}

TEST(FetchReady, FailuresReturnNothingAndKeepTheStatus)
{
    LoopbackHttpServer server;
    VoiceWebRTCStackManager manager(optionsFor(server.port()));
    server.respond(QStringLiteral("/voice/ready"), 200, R"({"ready":true})");
    ASSERT_TRUE(await(manager.fetchReady()));
    // Taken after a successful fetch, so the later comparison would notice a reset to the empty
    // status.
    const VoiceReadyStatus before = manager.readyStatus();

    server.respond(QStringLiteral("/voice/ready"), 200, "not json");
    EXPECT_FALSE(await(manager.fetchReady()));
    // The body would decode well, so only the 503 can make this fetch fail.
    server.respond(QStringLiteral("/voice/ready"), 503, R"({"ready":true,"detail":"y"})");
    EXPECT_FALSE(await(manager.fetchReady()));
    EXPECT_EQ(manager.readyStatus(), before);
    ASSERT_FALSE(server.requests().isEmpty());
    EXPECT_EQ(server.requests().last().target, QByteArray("/voice/ready"));
    EXPECT_EQ(server.requests().last().method, QByteArray("GET"));
}

TEST(FetchReady, RefusedAtOnceSilentAfterItsTimeout)
{
    // Nothing listens on this port, so the connection is refused and the fetch need not wait for
    // its timeout.
    VoiceWebRTCStackManager closed(optionsFor(closedLoopbackPort()));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(await(closed.fetchReady()));
    EXPECT_LT(timer.elapsed(), 1000);

    SilentServer silent;
    VoiceStackOptions options = optionsFor(silent.port());
    options.bounds.readyTimeout = 600ms;
    VoiceWebRTCStackManager hanging(options);
    timer.restart();
    EXPECT_FALSE(await(hanging.fetchReady()));
    // The timeout is 600 ms; the lower bound leaves 50 ms for coarse timers, and the upper one
    // leaves room for a loaded machine.
    EXPECT_GE(timer.elapsed(), 550);
    EXPECT_LT(timer.elapsed(), 3000);
}

// Fractions round up, so 7.1 becomes 8 and a caller is not given less time than it asked for.
// Zero, negative numbers and NaN end at the minimum of 1.
TEST(StackDeadline, WholeSecondsAtLeastOne)
{
    EXPECT_EQ(VoiceWebRTCStackManager::deadlineSeconds(8), 8);
    EXPECT_EQ(VoiceWebRTCStackManager::deadlineSeconds(7.1), 8);
    EXPECT_EQ(VoiceWebRTCStackManager::deadlineSeconds(0.2), 1);
    EXPECT_EQ(VoiceWebRTCStackManager::deadlineSeconds(0), 1);
    EXPECT_EQ(VoiceWebRTCStackManager::deadlineSeconds(-3), 1);
    EXPECT_EQ(VoiceWebRTCStackManager::deadlineSeconds(std::numeric_limits<double>::quiet_NaN()), 1);
}

} // namespace
