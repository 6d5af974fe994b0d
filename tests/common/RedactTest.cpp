#include "common/Redact.h"
#include "common/SecretKeys.h"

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
         QStringLiteral(
             R"({"sessionToken":"<redacted 3 chars>","name":"token","tokens":3,"max_tokens":"<redacted 2 chars>"})")},
        {QStringLiteral(R"({"data":{"token":{"value":"nested"}}})"),
         QStringLiteral(R"({"data":{"token":{"value":"nested"}}})")},
        {QStringLiteral(R"(["token","secret"])"), QStringLiteral(R"(["token","secret"])")},
        // JSON inside a JSON string is redacted too.
        {QStringLiteral(R"({"note":"the \"token\": \"x\" is quoted","token":"y"})"),
         QStringLiteral(R"({"note":"the \"token\": \"<redacted 1 chars>\" is quoted","token":"<redacted 1 chars>"})")},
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

TEST(Redact, TokensEscapeNeitherEscapedSlashesNorNestedJSONNorALineBreak)
{
    const std::vector<std::pair<QString, QString>> cases{
        // JSON that escapes "/": the URL's query goes.
        {QStringLiteral(R"({"ws_url":"wss:\/\/h\/v1\/ws?session_token=SECRET"})"),
         QStringLiteral("{\"ws_url\":\"wss:\\/\\/h\\/v1\\/ws?\u2026\"}")},
        {QStringLiteral(R"(url=https:\/\/h.example\/a?x=1\u0026session_token=SECRET end)"),
         QStringLiteral("url=https:\\/\\/h.example\\/a?\u2026 end")},
        // JSON nested as an escaped string, one and two levels deep.
        {QStringLiteral(R"({"detail":"{\"token\":\"SECRET\"}"})"),
         QStringLiteral(R"({"detail":"{\"token\":\"<redacted 6 chars>\"}"})")},
        {QStringLiteral(R"({"a":"{\"b\":\"{\\\"access_token\\\": \\\"SECRET\\\"}\"}"})"),
         QStringLiteral(R"({"a":"{\"b\":\"{\\\"access_token\\\": \\\"<redacted 6 chars>\\\"}\"}"})")},
        {QStringLiteral(R"(stderr: {\"token\":\"SECRET-cut)"),
         QStringLiteral(R"(stderr: {\"token\":\"<redacted 10 chars>)")},
        {QStringLiteral(R"({"detail":"{\"token\":\n\"SECRET\"}"})"),
         QStringLiteral(R"({"detail":"{\"token\":\n\"<redacted 6 chars>\"}"})")},
        // The value on the line after its key.
        {QStringLiteral("{\n  \"token\":\n    \"SECRET\"\n}"),
         QStringLiteral("{\n  \"token\":\n    \"<redacted 6 chars>\"\n}")},
        {QStringLiteral("{\"token\"\r\n: \"SECRET\"}"), QStringLiteral("{\"token\"\r\n: \"<redacted 6 chars>\"}")},
    };
    for (const auto &[input, expected] : cases) {
        const QString once = redactSecrets(input);
        EXPECT_EQ(once.toStdString(), expected.toStdString()) << input.toStdString();
        EXPECT_FALSE(once.contains(QStringLiteral("SECRET"))) << input.toStdString();
        EXPECT_EQ(redactSecrets(once), once) << "not stable: " << input.toStdString();
    }
}

TEST(Redact, EveryHeldKeyIsMaskedAlsoWhereACutLeftPartOfIt)
{
    const QString openRouter = QStringLiteral("sk-or-v1-0123456789abcdef");
    const QString openAI = QStringLiteral("sk-proj-ABCDEFGHIJKLMNOP");
    const QString avatar = QStringLiteral("hg-12345"); // exactly 8: searched
    const QStringList keys{openRouter, openAI, avatar, QStringLiteral("401"), QStringLiteral("status=")};
    const QString ell = QStringLiteral("\u2026");
    const QString dots = QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022");
    struct Case {
        const char *name;
        QString text;
        QString masked;
    };
    const Case cases[] = {
        {"detail with a whole key", QStringLiteral("status=ok build=") + openRouter,
         QStringLiteral("status=ok build=sk-or-v") + ell + QStringLiteral("cdef")},
        {"log line of a child's environment", QStringLiteral("OPENAI_API_KEY=") + openAI + QStringLiteral(" started"),
         QStringLiteral("OPENAI_API_KEY=sk-proj") + ell + QStringLiteral("MNOP started")},
        {"key cut at the end", QStringLiteral("build=") + openRouter.left(15), QStringLiteral("build=sk-or-v") + ell},
        {"key cut before the ellipsis", QStringLiteral("Voice agent failed: key ") + openAI.left(12) + ell,
         QStringLiteral("Voice agent failed: key sk-proj") + ell},
        {"key cut at a line end", QStringLiteral("a ") + openAI.left(9) + QStringLiteral("\nnext"),
         QStringLiteral("a sk-proj") + ell + QStringLiteral("\nnext")},
        {"short key whole", QStringLiteral("key=") + avatar + QStringLiteral(";"),
         QStringLiteral("key=") + dots + QStringLiteral(";")},
        {"prefix under 8 stays", QStringLiteral("build=sk-or-v"), QStringLiteral("build=sk-or-v")},
        {"prefix of 8 mid-text stays", QStringLiteral("sk-or-v1 is the prefix"),
         QStringLiteral("sk-or-v1 is the prefix")},
        {"short keys are not searched", QStringLiteral("HTTP 401 status=ok"), QStringLiteral("HTTP 401 status=ok")},
        {"fixed texts intact", QStringLiteral("OPENAI_API_KEY missing"), QStringLiteral("OPENAI_API_KEY missing")},
        {"two keys on a line", openAI + QLatin1Char(' ') + openRouter,
         QStringLiteral("sk-proj") + ell + QStringLiteral("MNOP sk-or-v") + ell + QStringLiteral("cdef")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString once = secretkeys::maskHeldKeys(c.text, keys);
        EXPECT_EQ(once.toStdString(), c.masked.toStdString());
        EXPECT_EQ(secretkeys::maskHeldKeys(once, keys), once);
        for (const QString &key : {openRouter, openAI}) {
            for (qsizetype n = 8; c.masked != c.text && n <= key.size(); ++n)
                EXPECT_FALSE(once.contains(key.left(n))) << n;
        }
    }
}
