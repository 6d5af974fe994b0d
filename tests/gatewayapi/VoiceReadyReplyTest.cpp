// The members of a /voice/ready reply as each spelling reads them.
#include "gatewayapi/VoiceReadyReply.h"

#include <QJsonDocument>
#include <QList>

#include <gtest/gtest.h>

using namespace velk;

namespace {

using Spelling = VoiceReadyReply::Spelling;

QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The snake-case member wins whenever it holds a boolean, and false is as good as true. The
// camel-case one is a fallback that only the SnakeThenCamelCase spelling allows.
TEST(VoiceReadyReply, CamelCaseIsReadOnlyWhereTheSnakeCaseMemberHoldsNoBoolean)
{
    struct Case {
        const char *json;
        Spelling spelling;
        std::optional<bool> configured;
    };
    // With both members present, false and true give false, but "yes" and true give true, because
    // a string is passed over as if it were missing. The number 1 is no boolean either, and with
    // no camel-case member to fall back on the result stays empty.
    const QList<Case> cases = {
        {R"({"livekit_configured":true})", Spelling::SnakeCase, true},
        {R"({"livekitConfigured":true})", Spelling::SnakeCase, std::nullopt},
        {R"({"livekitConfigured":true})", Spelling::SnakeThenCamelCase, true},
        {R"({"livekit_configured":false,"livekitConfigured":true})", Spelling::SnakeThenCamelCase, false},
        {R"({"livekit_configured":"yes","livekitConfigured":true})", Spelling::SnakeThenCamelCase, true},
        {R"({"livekit_configured":1})", Spelling::SnakeThenCamelCase, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VoiceReadyReply::read(object(c.json), c.spelling).livekitConfigured, c.configured) << c.json;
}

TEST(VoiceReadyReply, ReadyGatewayDetailAndURLHaveOneSpellingAndTheirOwnType)
{
    // Four members miss on purpose: "Ready" by its capital, "livekitUrl" because the URL has no
    // camel-case fallback, 7 and "true" by their type. Only "agentReady" is read, which shows that
    // the fallback was switched on.
    const VoiceReadyReply camel = VoiceReadyReply::read(
        object(R"({"Ready":true,"livekitUrl":"ws://h","detail":7,"gateway":"true","agentReady":true})"),
        Spelling::SnakeThenCamelCase);
    EXPECT_EQ(camel.ready, std::nullopt);
    EXPECT_EQ(camel.gateway, std::nullopt);
    EXPECT_EQ(camel.detail, std::nullopt);
    EXPECT_EQ(camel.livekitURL, std::nullopt);
    EXPECT_EQ(camel.agentReady, true);

    // Here false must come back as a value, distinct from the empty optional of a missing member.
    const VoiceReadyReply snake =
        VoiceReadyReply::read(object(R"({"ready":false,"gateway":true,"detail":"d","livekit_url":"ws://h"})"),
                              Spelling::SnakeCase);
    EXPECT_EQ(snake.ready, false);
    EXPECT_EQ(snake.gateway, true);
    EXPECT_EQ(snake.detail, QStringLiteral("d"));
    EXPECT_EQ(snake.livekitURL, QStringLiteral("ws://h"));
}

} // namespace
