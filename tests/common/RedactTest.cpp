#include "common/Redact.h"
#include "common/ProxyEnvironment.h"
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

// Replies and children echo keys in every shape: cut by a reply's own
// "...", ended by a quote, split over two lines, or only a middle part.
TEST(Redact, AnyRunOfTwelveCharactersOfAHeldKeyIsMasked)
{
    const QString openAI = QStringLiteral("sk-standin-openai-7Qm2Xv9Lp4Rt8Wz1");
    const QString openRouter = QStringLiteral("sk-or-v1-standin-3Hk8Nd5J6cTq");
    const QString avatar = QStringLiteral("hg-standin-0c5e9b2a41d7");
    const QStringList keys{openAI, openRouter, avatar};
    const QString ell = QStringLiteral("\u2026");
    const QString dots = QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022");
    struct Case {
        const char *name;
        QString text;
        QString masked;
    };
    const Case cases[] = {
        {"start cut with three dots", QStringLiteral("key=sk-standin-openai-7Qm2Xv9Lp4R... invalid"),
         QStringLiteral("key=sk-stan") + ell + QStringLiteral("... invalid")},
        {"cloud reply quoting a cut key",
         QStringLiteral("Incorrect API key provided: sk-standin-openai-7Qm2Xv9Lp4Rt8W..."),
         QStringLiteral("Incorrect API key provided: sk-stan") + ell + QStringLiteral("...")},
        {"start ended by a quote", QStringLiteral("rejected 'sk-or-v1-standin-3Hk8Nd5J' (401)"),
         QStringLiteral("rejected 'sk-or-v") + ell + QStringLiteral("' (401)")},
        {"tail on the line after a split", QStringLiteral("key sk-standin-openai-7Qm2\nXv9Lp4Rt8Wz1 rejected"),
         QStringLiteral("key sk-stan") + ell + QStringLiteral("\n") + dots + QStringLiteral(" rejected")},
        {"middle piece in quotes", QStringLiteral("{\"hint\":\"openai-7Qm2Xv9Lp4\"}"),
         QStringLiteral("{\"hint\":\"") + dots + QStringLiteral("\"}")},
        {"piece without its prefix, in a URL", QStringLiteral("GET /v1/check?k=standin-3Hk8Nd5J6cTq HTTP/1.1"),
         QStringLiteral("GET /v1/check?k=") + dots + QStringLiteral(" HTTP/1.1")},
        {"pieces of two keys on one line", QStringLiteral("a=Xv9Lp4Rt8Wz1 b=0c5e9b2a41d7 c=standin-0c5e9b"),
         QStringLiteral("a=") + dots + QStringLiteral(" b=") + dots + QStringLiteral(" c=") + dots},
        {"a start standing mid-line", QStringLiteral("key sk-or-v1-standin-3H was revoked"),
         QStringLiteral("key sk-or-v") + ell + QStringLiteral(" was revoked")},
        {"the whole key as today", QStringLiteral("OPENAI_API_KEY=") + openAI + QStringLiteral(" started"),
         QStringLiteral("OPENAI_API_KEY=sk-stan") + ell + QStringLiteral("8Wz1 started")},
        {"eleven characters stay", QStringLiteral("near Xv9Lp4Rt8Wz and 3Hk8Nd5J6cT"),
         QStringLiteral("near Xv9Lp4Rt8Wz and 3Hk8Nd5J6cT")},
        {"shared prefixes stay", QStringLiteral("want sk-or-v1- or sk-standin- keys, got sk-or-v1-x"),
         QStringLiteral("want sk-or-v1- or sk-standin- keys, got sk-or-v1-x")},
        {"fixed texts stay", QStringLiteral("HTTP 401 · OPENAI_API_KEY missing · standin"),
         QStringLiteral("HTTP 401 · OPENAI_API_KEY missing · standin")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString once = secretkeys::maskHeldKeys(c.text, keys);
        EXPECT_EQ(once.toStdString(), c.masked.toStdString());
        EXPECT_EQ(secretkeys::maskHeldKeys(once, keys), once);
        constexpr qsizetype kRun = 12;
        for (const QString &key : keys) {
            for (qsizetype at = 0; at + kRun <= key.size(); ++at)
                EXPECT_FALSE(once.contains(key.mid(at, kRun))) << key.mid(at, kRun).toStdString();
        }
    }
}

// Pieces of two keys that run into each other, a key that repeats itself,
// and a key of characters outside the basic plane: masked whole, never cut
// between the halves of a surrogate pair.
TEST(Redact, OverlappingRepeatingAndWideKeysAreMaskedWhole)
{
    const QString dots = QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022");
    const QString key = QStringLiteral("\U0001F511").repeated(8); // 16 code units
    const QString other = QStringLiteral("\U0001F512");           // shares the key's high surrogate
    const QStringList keys{QStringLiteral("sk-standin-openai-7Qm2Xv9Lp4Rt8Wz1"),
                           QStringLiteral("4Rt8Wz1-hg-standin-0c5e"), QStringLiteral("abab").repeated(5), key};
    struct Case {
        const char *name;
        QString text;
        QString masked;
    };
    const Case cases[] = {
        {"two keys' pieces run into each other", QStringLiteral("x openai-7Qm2Xv9Lp4Rt8Wz1-hg-standin y"),
         QStringLiteral("x ") + dots + QStringLiteral(" y")},
        {"a key that repeats itself", QStringLiteral("<") + QStringLiteral("ab").repeated(500) + QStringLiteral(">"),
         QStringLiteral("<") + dots + QStringLiteral(">")},
        {"a wide key's piece ending in half a pair", QStringLiteral("[") + key.left(14) + other + QStringLiteral("]"),
         QStringLiteral("[") + dots + QStringLiteral("]")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString once = secretkeys::maskHeldKeys(c.text, keys);
        EXPECT_EQ(once.toStdString(), c.masked.toStdString());
        EXPECT_EQ(secretkeys::maskHeldKeys(once, keys), once);
    }
}

// A proxy's password is shown in no form: not whole, not by its first and
// last characters as a key is, not by what a cut left of it, in the URL of
// the proxy or anywhere else, as written or percent-decoded.
TEST(Redact, ProxyPasswordsAreHiddenWhole)
{
    const QString dots = QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022");
    const QString ell = QStringLiteral("\u2026");
    const QString key = QStringLiteral("sk-proj-ABCDEFGHIJKLMNOP");
    const ProxyEnvironment proxies({
        {QStringLiteral("https_proxy"), QStringLiteral("http://alice:PwMark9secret@127.0.0.1:3128")},
        {QStringLiteral("ALL_PROXY"), QStringLiteral("socks5://bob:p%40ss%3Aw0rd-long@[::1]:1080/")},
        {QStringLiteral("http_proxy"), QStringLiteral("carol:short@proxy.example:8080")},
        {QStringLiteral("HTTP_PROXY"), QStringLiteral("http://dave@proxy.example:8080")},
        {QStringLiteral("no_proxy"), QStringLiteral("erin:NotAPassword1@x")},
    });
    const QStringList passwords = proxies.passwords();
    EXPECT_EQ(passwords,
              (QStringList{QStringLiteral("short"), QStringLiteral("PwMark9secret"),
                           QStringLiteral("p%40ss%3Aw0rd-long"), QStringLiteral("p@ss:w0rd-long")}))
        << passwords.join(' ').toStdString();

    struct Case {
        const char *name;
        QString text;
        QString masked;
    };
    const Case cases[] = {
        {"the proxy's URL in a service's line",
         QStringLiteral("Voice agent failed: ERROR cannot reach wss://api.openai.com: proxy "
                        "http://alice:PwMark9secret@127.0.0.1:3128 refused the tunnel, key ")
             + key,
         QStringLiteral("Voice agent failed: ERROR cannot reach wss://api.openai.com: proxy http://alice:") + dots
             + QStringLiteral("@127.0.0.1:3128 refused the tunnel, key sk-proj") + ell + QStringLiteral("MNOP")},
        {"alone", QStringLiteral("login alice/PwMark9secret refused"),
         QStringLiteral("login alice/") + dots + QStringLiteral(" refused")},
        {"cut", QStringLiteral("password PwMark9se") + ell, QStringLiteral("password ") + dots + ell},
        {"decoded", QStringLiteral("auth p@ss:w0rd-long failed"),
         QStringLiteral("auth ") + dots + QStringLiteral(" failed")},
        {"as written", QStringLiteral("socks5://bob:p%40ss%3Aw0rd-long@[::1]:1080"),
         QStringLiteral("socks5://bob:") + dots + QStringLiteral("@[::1]:1080")},
        // Too short to be searched for alone, but never shown in a URL.
        {"short, in a URL", QStringLiteral("via http://carol:short@proxy.example:8080/ failed"),
         QStringLiteral("via http://carol:") + dots + QStringLiteral("@proxy.example:8080/ failed")},
        {"a URL's password in escaped JSON", QStringLiteral(R"({"proxy":"http:\/\/u:pw@h:1\/"})"),
         QStringLiteral(R"({"proxy":"http:\/\/u:)") + dots + QStringLiteral(R"(@h:1\/"})")},
        {"a user without password", QStringLiteral("http://dave@proxy.example:8080"),
         QStringLiteral("http://dave@proxy.example:8080")},
        {"a port is no password", QStringLiteral("http://127.0.0.1:3128/x and a@b"),
         QStringLiteral("http://127.0.0.1:3128/x and a@b")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString once = redactSecrets(secretkeys::maskHeldKeys(c.text, {key}, passwords));
        EXPECT_EQ(once.toStdString(), c.masked.toStdString());
        EXPECT_EQ(redactSecrets(secretkeys::maskHeldKeys(once, {key}, passwords)), once);
        for (const QString &password : passwords)
            EXPECT_FALSE(once.contains(password.left(8))) << password.toStdString();
    }
}
