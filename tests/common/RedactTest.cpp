#include "common/Redact.h"
#include "common/ProxyEnvironment.h"
#include "common/SecretKeys.h"

#include <gtest/gtest.h>

#include <cstdio>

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
    const QList<secretkeys::ProxyLogin> passwords = proxies.passwords();
    EXPECT_EQ(passwords,
              (QList<secretkeys::ProxyLogin>{{QStringLiteral("carol"), QStringLiteral("short")},
                                             {QStringLiteral("alice"), QStringLiteral("PwMark9secret")},
                                             {QStringLiteral("bob"), QStringLiteral("p%40ss%3Aw0rd-long")}}));
    // Searched as written and percent-decoded.
    EXPECT_EQ(secretkeys::passwordForms(passwords.value(2)).password.mid(0, 2),
              (QStringList{QStringLiteral("p%40ss%3Aw0rd-long"), QStringLiteral("p@ss:w0rd-long")}));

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
        for (const secretkeys::ProxyLogin &login : passwords) {
            for (const QString &password : secretkeys::passwordForms(login).password)
                EXPECT_FALSE(once.contains(password.left(8))) << password.toStdString();
        }
    }
}

// A program prints a proxy's address its own way: with a scheme or without,
// a short password with blanks, quotes, backslashes or angle brackets as it
// is, JSON-escaped, percent-encoded or decoded, or the login as the base64
// of a Basic credential. Wherever the password stands in a login it is
// hidden, however short; elsewhere only from 8 characters on.
TEST(Redact, ProxyPasswordsAreHiddenInEveryFormAProgramPrintsThemIn)
{
    const QString dots = QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022");
    const QString key = QStringLiteral("sk-proj-ABCDEFGHIJKLMNOP");
    // A password of 14 characters, outside ASCII but "-".
    const QString cyrillic = QStringLiteral(
        "http://alice:\u043f\u0430\u0440\u043e\u043b\u044c-\u0434\u043b\u0438\u043d\u043d\u044b\u0439@127.0.0.1:3128");
    struct Case {
        const char *name;
        QString proxy; // https_proxy
        QString text;
        QString masked;
    };
    const Case cases[] = {
        {"a blank", QStringLiteral("http://alice:pa ss@127.0.0.1:3128"),
         QStringLiteral("ERROR proxy http://alice:pa ss@127.0.0.1:3128 refused"),
         QStringLiteral("ERROR proxy http://alice:") + dots + QStringLiteral("@127.0.0.1:3128 refused")},
        {"a quote", QStringLiteral("http://alice:p\"w1@127.0.0.1:3128"),
         QStringLiteral("proxy http://alice:p\"w1@127.0.0.1:3128 refused"),
         QStringLiteral("proxy http://alice:") + dots + QStringLiteral("@127.0.0.1:3128 refused")},
        {"a backslash", QStringLiteral("http://alice:p\\w1@127.0.0.1:3128"),
         QStringLiteral("proxy http://alice:p\\w1@127.0.0.1:3128 refused"),
         QStringLiteral("proxy http://alice:") + dots + QStringLiteral("@127.0.0.1:3128 refused")},
        {"angle brackets", QStringLiteral("http://alice:<pw>@127.0.0.1:3128"),
         QStringLiteral("proxy <http://alice:<pw>@127.0.0.1:3128> refused"),
         QStringLiteral("proxy <http://alice:") + dots + QStringLiteral("@127.0.0.1:3128> refused")},
        {"SOCKS, a blank", QStringLiteral("socks5h://alice:pa ss@127.0.0.1:1080"),
         QStringLiteral("socks5h://alice:pa ss@127.0.0.1:1080 unreachable"),
         QStringLiteral("socks5h://alice:") + dots + QStringLiteral("@127.0.0.1:1080 unreachable")},
        {"no scheme", QStringLiteral("alice:sec7@127.0.0.1:3128"),
         QStringLiteral("cannot use proxy alice:sec7@127.0.0.1:3128 (connection refused)"),
         QStringLiteral("cannot use proxy alice:") + dots + QStringLiteral("@127.0.0.1:3128 (connection refused)")},
        {"JSON-escaped slashes", QStringLiteral("http://alice:Pw%2FMark%2F9@127.0.0.1:3128"),
         QStringLiteral(R"({"proxy":"http:\/\/alice:Pw\/Mark\/9@127.0.0.1:3128"})"),
         QStringLiteral(R"({"proxy":"http:\/\/alice:)") + dots + QStringLiteral(R"(@127.0.0.1:3128"})")},
        {"a JSON-escaped quote", QStringLiteral("http://alice:Secr\"et123@127.0.0.1:3128"),
         QStringLiteral(R"({"proxy":"http://alice:Secr\"et123@127.0.0.1:3128"})"),
         QStringLiteral(R"({"proxy":"http://alice:)") + dots + QStringLiteral(R"(@127.0.0.1:3128"})")},
        {"a JSON-escaped backslash, short", QStringLiteral("http://alice:a\\b@127.0.0.1:3128"),
         QStringLiteral(R"({"proxy":"http://alice:a\\b@127.0.0.1:3128"})"),
         QStringLiteral(R"({"proxy":"http://alice:)") + dots + QStringLiteral(R"(@127.0.0.1:3128"})")},
        {"JSON with \\u escapes", QStringLiteral("http://alice:p\u00e4ssw\u00f6rd@127.0.0.1:3128"),
         QStringLiteral(R"({"proxy": "http://alice:p\u00e4ssw\u00f6rd@127.0.0.1:3128"})"),
         QStringLiteral(R"({"proxy": "http://alice:)") + dots + QStringLiteral(R"(@127.0.0.1:3128"})")},
        {"percent-decoded, short", QStringLiteral("http://alice:p%40s%20s@127.0.0.1:3128"),
         QStringLiteral("proxy http://alice:p@s s@127.0.0.1:3128 refused"),
         QStringLiteral("proxy http://alice:") + dots + QStringLiteral("@127.0.0.1:3128 refused")},
        {"percent-encoded by the program", QStringLiteral("http://alice:pa ss@127.0.0.1:3128"),
         QStringLiteral("proxy http://alice:pa%20ss@127.0.0.1:3128 refused"),
         QStringLiteral("proxy http://alice:") + dots + QStringLiteral("@127.0.0.1:3128 refused")},
        {"a Basic credential", QStringLiteral("http://alice:PwMark9secret@127.0.0.1:3128"),
         QStringLiteral("> Proxy-Authorization: Basic YWxpY2U6UHdNYXJrOXNlY3JldA=="),
         QStringLiteral("> Proxy-Authorization: Basic ") + dots},
        {"a short password's credential on a proxy's page", QStringLiteral("http://alice:sec7@127.0.0.1:3128"),
         QStringLiteral("<p>Your credentials (Basic YWxpY2U6c2VjNw==) were refused.</p>"),
         QStringLiteral("<p>Your credentials (Basic ") + dots + QStringLiteral(") were refused.</p>")},
        {"a long password's credential anywhere", QStringLiteral("http://alice:PwMark9secret@127.0.0.1:3128"),
         QStringLiteral("auth=YWxpY2U6UHdNYXJrOXNlY3JldA end"),
         QStringLiteral("auth=") + dots + QStringLiteral(" end")},
        {"a long password JSON-escaped anywhere", QStringLiteral("http://alice:Pw%2FMark%2F9@127.0.0.1:3128"),
         QStringLiteral(R"({"password":"Pw\/Mark\/9"})"),
         QStringLiteral(R"({"password":")") + dots + QStringLiteral(R"("})")},
        {"a long password in JSON's ASCII escapes", cyrillic,
         QStringLiteral(
             R"(password "\u043f\u0430\u0440\u043e\u043b\u044c-\u0434\u043b\u0438\u043d\u043d\u044b\u0439" refused)"),
         QStringLiteral("password \"") + dots + QStringLiteral("\" refused")},
        {"a long password percent-encoded, cut", cyrillic,
         QStringLiteral("proxy login /auth/%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C-%D0%B4%D0%BB%D0%B8\u2026"),
         QStringLiteral("proxy login /auth/") + dots + QStringLiteral("\u2026")},
        {"escaped text sharing letters with a long password stays", cyrillic,
         QStringLiteral(R"({"text":"\u043f\u0430\u0440\u0430\u0434"} GET /wiki/%D0%BF%D0%B0%D1%80%D0%B0%D0%B4)"),
         QStringLiteral(R"({"text":"\u043f\u0430\u0440\u0430\u0434"} GET /wiki/%D0%BF%D0%B0%D1%80%D0%B0%D0%B4)")},
        {"a one-letter password blanks no other letter", QStringLiteral("http://alice:b@127.0.0.1:3128"),
         QStringLiteral("proxy alice:b@127.0.0.1:3128 (Basic YWxpY2U6Yg==) bad gateway, basic b"),
         QStringLiteral("proxy alice:") + dots + QStringLiteral("@127.0.0.1:3128 (Basic ") + dots
             + QStringLiteral(") bad gateway, basic b")},
        {"a short password's letters inside longer words stay", QStringLiteral("http://alice:sec7@127.0.0.1:3128"),
         QStringLiteral("retry asec7 with Basic auth, sec7b@home and alice:sec70"),
         QStringLiteral("retry asec7 with Basic auth, sec7b@home and alice:sec70")},
        {"a password of 4 to 7 characters as a word of its own", QStringLiteral("http://alice:sec7@127.0.0.1:3128"),
         QStringLiteral("retry sec7 with Basic auth, sec7@home and alice:sec7"),
         QStringLiteral("retry ") + dots + QStringLiteral(" with Basic auth, ") + dots
             + QStringLiteral("@home and alice:") + dots},
        {"a percent-encoded login without a scheme", QStringLiteral("http://alice:p%40ss%21word@127.0.0.1:3129"),
         QStringLiteral("dial tcp: proxy alice:p%40ss!word@127.0.0.1:3129 refused"),
         QStringLiteral("dial tcp: proxy alice:") + dots + QStringLiteral("@127.0.0.1:3129 refused")},
        {"a login as QUrl prints it", QStringLiteral("http://corp:p%40ss%21w%3Ard@proxy:3128"),
         QStringLiteral("proxy http://corp:p%40ss!w:rd@proxy:3128 refused"),
         QStringLiteral("proxy http://corp:") + dots + QStringLiteral("@proxy:3128 refused")},
        {"a login as QUrl prints it, without its scheme", QStringLiteral("http://corp:p%40ss%21w%3Ard@proxy:3128"),
         QStringLiteral("proxy corp:p%40ss!w:rd@proxy:3128 refused"),
         QStringLiteral("proxy corp:") + dots + QStringLiteral("@proxy:3128 refused")},
        {"lower-case percent-encoding", QStringLiteral("http://alice:Pw%2FMark%2F9secret@127.0.0.1:3128"),
         QStringLiteral("proxy alice:Pw%2fMark%2f9secret@127.0.0.1:3128 and {\"password\":\"Pw%2fMark%2f9secret\"}"),
         QStringLiteral("proxy alice:") + dots + QStringLiteral("@127.0.0.1:3128 and {\"password\":\"") + dots
             + QStringLiteral("\"}")},
        {"lower-case percent-encoding outside ASCII",
         QStringLiteral("http://alice:p%C3%A4ssw%C3%B6rd%E2%82%AC%E6%BC%A2@127.0.0.1:3128"),
         QStringLiteral(
             "dial alice:p%c3%a4ssw%c3%b6rd%e2%82%ac%e6%bc%a2@127.0.0.1:3128 (or p%c3%a4ssw%c3%b6rd%e2%82%ac%e6%bc%a2)"),
         QStringLiteral("dial alice:") + dots + QStringLiteral("@127.0.0.1:3128 (or ") + dots + QStringLiteral(")")},
        {"Go's JSON escape of \"&\"", QStringLiteral("http://alice:longpass%26word1@127.0.0.1:3129"),
         QStringLiteral(R"({"proxy":"http://alice:longpass\u0026word1@127.0.0.1:3129"} {"p":"longpass\u0026word1"})"),
         QStringLiteral(R"({"proxy":"http://alice:)") + dots + QStringLiteral(R"(@127.0.0.1:3129"} {"p":")") + dots
             + QStringLiteral(R"("})")},
        {"a JSON escape in upper-case hex", QStringLiteral("http://alice:r%C3%A9seau-priv%C3%A9@127.0.0.1:3128"),
         QStringLiteral(
             R"({"proxy":"http://alice:r\u00E9seau-priv\u00E9@127.0.0.1:3128"} {"p":"r\u00E9seau-priv\u00E9"})"),
         QStringLiteral(R"({"proxy":"http://alice:)") + dots + QStringLiteral(R"(@127.0.0.1:3128"} {"p":")") + dots
             + QStringLiteral(R"("})")},
        {"a character outside the basic plane, escaped either way",
         QStringLiteral("http://alice:pw%F0%9F%98%80emoji1@127.0.0.1:3128"),
         QStringLiteral(R"({"p":"pw\ud83d\uDE00emoji1"} GET /login/pw%f0%9f%98%80emoji1 x:pw\uD83D\uDE00emoji1@h)"),
         QStringLiteral(R"({"p":")") + dots + QStringLiteral(R"("} GET /login/)") + dots + QStringLiteral(" x:") + dots
             + QStringLiteral("@h")},
        {"a short password's credential after \"=\"", QStringLiteral("http://corp:hunter2@proxy:3128"),
         QStringLiteral("GET /connect?x auth=Basic Y29ycDpodW50ZXIy sent"),
         QStringLiteral("GET /connect?x auth=Basic ") + dots + QStringLiteral(" sent")},
        {"a credential after another word", QStringLiteral("http://alice:hunter2@127.0.0.1:3128"),
         QStringLiteral("<p>Rejected token YWxpY2U6aHVudGVyMg== (pass=hunter2)</p>"),
         QStringLiteral("<p>Rejected token ") + dots + QStringLiteral(" (pass=") + dots + QStringLiteral(")</p>")},
        {"a credential after \"=\", \"/\" or a letter", QStringLiteral("http://alice:hunter2@127.0.0.1:3128"),
         QStringLiteral("c=YWxpY2U6aHVudGVyMg== at /u/YWxpY2U6aHVudGVyMg and idYWxpY2U6aHVudGVyMg=="),
         QStringLiteral("c=") + dots + QStringLiteral(" at /u/") + dots + QStringLiteral(" and id") + dots},
        {"a short password after a slash", QStringLiteral("http://alice:hunter2@127.0.0.1:3128"),
         QStringLiteral("login alice / hunter2 rejected"),
         QStringLiteral("login alice / ") + dots + QStringLiteral(" rejected")},
        {"an ordinary word as the password", QStringLiteral("http://alice:port@127.0.0.1:3128"),
         QStringLiteral("bind: port busy; the report names no portal"),
         QStringLiteral("bind: ") + dots + QStringLiteral(" busy; the report names no portal")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyEnvironment proxies({{QStringLiteral("https_proxy"), c.proxy}});
        const auto passwords = proxies.passwords();
        auto safe = [&](const QString &text) {
            return redactSecrets(secretkeys::maskHeldKeys(text, {key}, passwords));
        };
        const QString once = safe(c.text);
        std::printf("[ %s ]\n  %s\n  %s\n", c.name, qPrintable(c.text), qPrintable(once));
        EXPECT_EQ(once.toStdString(), c.masked.toStdString());
        EXPECT_EQ(safe(once), once);
    }
}

TEST(Redact, APasswordsFormsAreEveryWayAProgramWritesIt)
{
    // Written with a percent-encoded "/", a raw quote, backslash and "é".
    const secretkeys::PasswordForms forms = secretkeys::passwordForms(
        {QStringLiteral("al%69ce"), QStringLiteral("p%2Fq\"r\\s\u00e91")});
    for (const QString &form : {
             QStringLiteral("p%2Fq\"r\\s\u00e91"),                              // as written
             QStringLiteral("p/q\"r\\s\u00e91"),                                // percent-decoded
             QStringLiteral("p%2Fq%22r%5Cs%C3%A91"),                            // percent-encoded
             QStringLiteral(R"(p%2Fq\"r\\s)") + QChar(0xe9) + QLatin1Char('1'), // JSON
             QStringLiteral(R"(p\/q\"r\\s)") + QChar(0xe9) + QLatin1Char('1'),  // JSON escaping "/"
             QStringLiteral(R"(p/q\"r\\s\u00e91)"),                             // JSON in ASCII
         })
        EXPECT_TRUE(forms.password.contains(form)) << form.toStdString();
    // The base64 of the decoded pair, with and without padding, and of the pair as written.
    const QString decoded = QString::fromLatin1(QStringLiteral("alice:p/q\"r\\s\u00e91").toUtf8().toBase64());
    const QString written = QString::fromLatin1(QStringLiteral("al%69ce:p%2Fq\"r\\s\u00e91").toUtf8().toBase64());
    ASSERT_TRUE(decoded.endsWith(QLatin1Char('=')));
    for (const QString &form : {decoded, QString(decoded).remove(QLatin1Char('=')), written})
        EXPECT_TRUE(forms.credential.contains(form)) << form.toStdString();
    EXPECT_TRUE(secretkeys::passwordForms({QStringLiteral("alice"), QString()}).password.isEmpty());
}

// The masker's search table is built once for a set of keys and logins and
// kept, also for a password of thousands of distinct characters, whose table
// grows with its length, not with its alphabet.
TEST(Redact, TheSearchTableIsBuiltOncePerSetOfSecrets)
{
    static int round = 0; // a set of its own, each time the test runs
    ++round;
    QString long3000;
    for (int i = 0; i < 3000; ++i)
        long3000 += QChar(char16_t(0x4E00 + (i * 7 + round) % 20000));
    const QStringList keys{QStringLiteral("sk-proj-ABCDEFGHIJKLMNOP")};
    const QList<secretkeys::ProxyLogin> longLogin{{QStringLiteral("alice"), long3000}};
    const QList<secretkeys::ProxyLogin> shortLogin{{QStringLiteral("alice"), QStringLiteral("sec%1").arg(round)}};

    const quint64 before = secretkeys::maskersBuilt();
    const std::shared_ptr<const secretkeys::Masker> first = secretkeys::maskerFor(keys, longLogin);
    EXPECT_EQ(secretkeys::maskersBuilt(), before + 1);
    const QString line = QStringLiteral("proxy http://alice:") + long3000.left(140) + QStringLiteral("\u2026");
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(secretkeys::maskHeldKeys(line, keys, longLogin),
                  QStringLiteral("proxy http://alice:\u2022\u2022\u2022\u2022\u2022\u2022\u2026"));
    }
    EXPECT_EQ(secretkeys::maskerFor(keys, longLogin), first);
    EXPECT_EQ(secretkeys::maskersBuilt(), before + 1);

    // Another set gets a table of its own; the first one is kept.
    EXPECT_NE(secretkeys::maskerFor(keys, shortLogin), first);
    EXPECT_EQ(secretkeys::maskerFor(keys, shortLogin), secretkeys::maskerFor(keys, shortLogin));
    EXPECT_EQ(secretkeys::maskerFor(keys, longLogin), first);
    EXPECT_EQ(secretkeys::maskersBuilt(), before + 2);

    const std::size_t bytes = first->tableBytes();
    std::printf("search table for a 3,000-character password (3,000 distinct characters, every form): %zu KiB\n",
                bytes / 1024);
    EXPECT_LT(bytes, std::size_t(16) << 20);
}
