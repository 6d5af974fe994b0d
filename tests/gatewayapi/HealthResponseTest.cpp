/*
 * Pins down how a health reply is read from JSON and written back: decoding needs a string status
 * and refuses members of the wrong type, and encoding leaves out what is unset.
 */
#include "gatewayapi/HealthResponse.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace velk;

TEST(HealthResponseTest, DecodesStrictly)
{
    auto minimal = HealthResponse::decode(QByteArray(R"({"status":"ok"})"));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, HealthResponse{QStringLiteral("ok")});

    // Members the type doesn't know, here "extra" and "list", don't fail the decoding.
    auto full = HealthResponse::decode(
        QByteArray(R"({"status":"ok","service":"duvo","version":"1.2","build":"42","env":"dev","gateway":"g",)"
                   R"("chat_provider":"openrouter","openrouter_configured":true,"extra":{"nested":[1,2]},"list":[]})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->build, QStringLiteral("42"));
    EXPECT_EQ(full->chatProvider, QStringLiteral("openrouter"));
    EXPECT_EQ(full->openrouterConfigured, true);

    // Null counts as absent for an optional member, but not for status, as the list below shows.
    auto nullBuild = HealthResponse::decode(QByteArray(R"({"status":"ok","build":null})"));
    ASSERT_TRUE(nullBuild);
    EXPECT_FALSE(nullBuild->build);

    // Nothing is converted: 42 is no string, and neither 1 nor "true" is a boolean. An array fails
    // even around a valid object.
    for (const char *bad : {R"({"status":"ok","build":42})", R"({"status":"ok","openrouter_configured":1})",
                            R"({"status":"ok","openrouter_configured":"true"})", R"({"build":"42"})",
                            R"({"status":null})", R"({"status":true})", R"([{"status":"ok"}])", "not json", ""}) {
        EXPECT_FALSE(HealthResponse::decode(QByteArray(bad))) << bad;
    }
}

TEST(HealthResponseTest, EncodesOnlyPresentMembers)
{
    EXPECT_EQ(HealthResponse{QStringLiteral("ok")}.encode(), QJsonObject({{"status", "ok"}}));
    HealthResponse h{QStringLiteral("ok")};
    h.chatProvider = QStringLiteral("x");
    // False is a set value and must be written, which makes three members with status.
    h.openrouterConfigured = false;
    const QJsonObject o = h.encode();
    EXPECT_EQ(o.size(), 3);
    EXPECT_EQ(o.value("chat_provider").toString(), QStringLiteral("x"));
    EXPECT_EQ(HealthResponse::decode(o), h);
}
