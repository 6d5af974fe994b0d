#include "common/Redact.h"

#include <gtest/gtest.h>

using namespace velk;

TEST(Redact, HidesTokenValuesAndURLQueries)
{
    const std::vector<std::pair<QString, QString>> cases{
        {QString(), QString()},
        {QStringLiteral("GET /health \u2192 200"), QStringLiteral("GET /health \u2192 200")},
        {QStringLiteral(R"({"token":"abc"})"), QStringLiteral(R"({"token":"<redacted 3 chars>"})")},
        {QStringLiteral(R"({"Access_Token" : "a\"b\\c\u00e9"})"),
         QStringLiteral(R"({"Access_Token" : "<redacted 6 chars>"})")},
        {QStringLiteral(R"({"sessionToken":"xyz","name":"token","tokens":3,"max_tokens":"16"})"),
         QStringLiteral(R"({"sessionToken":"<redacted 3 chars>","name":"token","tokens":3,"max_tokens":"<redacted 2 chars>"})")},
        {QStringLiteral(R"({"data":{"token":{"value":"nested"}}})"),
         QStringLiteral(R"({"data":{"token":{"value":"nested"}}})")},
        {QStringLiteral(R"(["token","secret"])"), QStringLiteral(R"(["token","secret"])")},
        {QStringLiteral(R"({"note":"the \"token\": \"x\" is quoted","token":"y"})"),
         QStringLiteral(R"({"note":"the \"token\": \"x\" is quoted","token":"<redacted 1 chars>"})")},
        {QStringLiteral("{\"token\":\"cut-off-val\nnext line \"x\""),
         QStringLiteral("{\"token\":\"<redacted 11 chars>\nnext line \"x\"")},
        {QStringLiteral("{\"token\":\"\"}"), QStringLiteral("{\"token\":\"<redacted 0 chars>\"}")},
        {QStringLiteral("url=wss://rt.example:443/v1/realtime?model=m&token=t#frag end"),
         QStringLiteral("url=wss://rt.example:443/v1/realtime?\u2026 end")},
        {QStringLiteral("\"https://a.example/x?y=1\" and (http://b.example?q) and https://c.example/plain"),
         QStringLiteral("\"https://a.example/x?\u2026\" and (http://b.example?\u2026 and https://c.example/plain")},
        {QStringLiteral("not a url: what?yes"), QStringLiteral("not a url: what?yes")},
    };
    for (const auto &[input, expected] : cases) {
        const QString once = redactSecrets(input);
        EXPECT_EQ(once.toStdString(), expected.toStdString()) << input.toStdString();
        EXPECT_EQ(redactSecrets(once), once) << "not stable: " << input.toStdString();
    }
}
