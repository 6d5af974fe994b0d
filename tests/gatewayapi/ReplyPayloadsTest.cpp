/*
 * Feeds small JSON objects to the strict decoders of two gateway replies and checks which of them
 * are turned down. A required member fails the decode when it is missing or null, while an
 * optional one may be either. A value of the wrong JSON type fails the whole decode instead of
 * being dropped, even in an optional member.
 */
#include "gatewayapi/ReplyPayloads.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace velk;

namespace {

// Text that does not parse yields an empty object here, so a typo in a literal reaches the decoder
// as {}.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

TEST(Payloads, StoreStatusDecodesStrictly)
{
    auto minimal = StoreStatusPayload::decode(obj(R"({"ready":true})"));
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->ready);
    EXPECT_FALSE(minimal->engine);
    EXPECT_FALSE(minimal->message);
    EXPECT_FALSE(minimal->path);

    // The unknown member "extra" must not fail the decode; strictness covers the known members
    // only.
    auto full = StoreStatusPayload::decode(
        obj(R"({"ready":false,"engine":"sqlite","message":"m","path":"/p","extra":[1]})"));
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->ready);
    EXPECT_EQ(full->engine, QStringLiteral("sqlite"));
    EXPECT_EQ(full->path, QStringLiteral("/p"));

    auto nullPath = StoreStatusPayload::decode(obj(R"({"ready":true,"path":null})"));
    ASSERT_TRUE(nullPath);
    EXPECT_FALSE(nullPath->path);

    // Nothing is converted: "yes" and 1 do not count as booleans, and a bad optional member spoils
    // a reply whose "ready" is fine.
    for (const char *bad : {R"({})", R"({"ready":"yes"})", R"({"ready":null})", R"({"ready":1})",
                            R"({"ready":true,"path":5})", R"({"ready":true,"engine":{}})"}) {
        EXPECT_FALSE(StoreStatusPayload::decode(obj(bad))) << bad;
    }
}

TEST(Payloads, OpenRouterKeyDecodesStrictly)
{
    auto empty = OpenRouterKeyPayload::decode(QJsonObject());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->label);
    EXPECT_FALSE(empty->limitRemaining);
    EXPECT_FALSE(empty->usage);

    // JSON does not tell integers from fractions, so 12 must arrive as 12.0.
    auto ints = OpenRouterKeyPayload::decode(obj(R"({"label":"k","limit_remaining":12,"usage":0.5})"));
    ASSERT_TRUE(ints);
    EXPECT_EQ(ints->label, QStringLiteral("k"));
    EXPECT_EQ(ints->limitRemaining, 12.0);
    EXPECT_EQ(ints->usage, 0.5);

    auto nulls = OpenRouterKeyPayload::decode(obj(R"({"label":null,"limit_remaining":null})"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->limitRemaining);

    for (const char *bad : {R"({"label":5})", R"({"limit_remaining":"12"})", R"({"usage":true})"})
        EXPECT_FALSE(OpenRouterKeyPayload::decode(obj(bad))) << bad;
}
