// The OpenAI and OpenRouter REST probes against a loopback server that
// records what it was sent and answers as told.
#include "probes/KeyedRequest.h"
#include "probes/cloud/OpenAIProbes.h"
#include "probes/cloud/OpenRouterProbes.h"

#include "support/LoopbackEndpoints.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackProxy.h"
#include "support/ProbeTestSupport.h"
#include "support/SilentServer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;

namespace {

// Long enough to be masked with both ends showing: the echo test expects the first seven
// characters, an ellipsis and the last four.
const QString kKey = QStringLiteral("sk-or-v1-test-0123456789abcdef");

// Matches names without regard to case, as HTTP does, and returns the first hit. A missing header
// gives an empty array, which then fails the comparison with the expected value.
QByteArray header(const LoopbackHttpServer::Request &request, const QByteArray &name)
{
    for (const auto &[key, value] : request.headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// The short helpers models, key and chat all go through run, so each probe started that way is
// also checked for a leaked key. Tests that expect a probe to throw cannot use run, which demands
// a result, and call runProbe directly.
class CloudProbes : public ::testing::Test {
protected:
    Endpoints endpoints() const { return loopbackEndpoints(server.port()); }

    // Takes the task by value and moves it on, since a coroutine task has a single owner. When the
    // probe threw, the failure is recorded and a default ProbeResult is returned, so the caller's
    // comparison still runs without touching an empty optional.
    ProbeResult run(QCoro::Task<ProbeResult> task)
    {
        ProbeOutcome out = runProbe(std::move(task));
        EXPECT_TRUE(out.result) << out.what.toStdString();
        const ProbeResult result = out.result.value_or(ProbeResult{});
        EXPECT_FALSE(result.detail.contains(kKey));
        EXPECT_FALSE(result.log.contains(kKey));
        return result;
    }
    ProbeResult models() { return run(DiagProbes::openAIModels(kKey, endpoints())); }
    ProbeResult key() { return run(DiagProbes::openRouterKeyDirect(kKey, endpoints())); }
    ProbeResult chat() { return run(DiagProbes::basicChatCompletion(kKey, endpoints())); }

    // Wraps the content as choices[0].message.content. QJsonDocument does the escaping, so a test
    // can pass line breaks and non-ASCII text as they are.
    void chatReplies(const QString &content)
    {
        const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                                  {QStringLiteral("content"), content}};
        const QJsonObject reply{
            {QStringLiteral("choices"), QJsonArray{QJsonObject{{QStringLiteral("message"), message}}}}};
        server.respond(QStringLiteral("/api/v1/chat/completions"), 200,
                       QJsonDocument(reply).toJson(QJsonDocument::Compact));
    }

    LoopbackHttpServer server;
};

} // namespace

// ---------------------------------------------------------------- OpenAI models

TEST_F(CloudProbes, ModelsSendsOneGetWithTheKeyAsBearerOnly)
{
    server.respond(QStringLiteral("/v1/models"), 200, R"({"data":[{"id":"gpt-4o"}]})");
    // ProbeResult is compared as a whole: the verdict, the detail and the log, which holds the
    // body of a good reply too.
    EXPECT_EQ(models(),
              (ProbeResult{true, QStringLiteral("OpenAI connected (HTTP 200)"),
                           QStringLiteral(R"({"data":[{"id":"gpt-4o"}]})")}));

    // Rules out a retry or a second call, and being fatal it also guards first(), which needs a
    // non-empty list.
    ASSERT_EQ(server.requests().size(), 1);
    const auto &request = server.requests().first();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_EQ(header(request, "Authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_TRUE(request.body.isEmpty());
    // The key travels only in its header.
    EXPECT_FALSE(request.target.contains(kKey.toUtf8()));
}

TEST_F(CloudProbes, ModelsFailureKeepsTheFirst400BytesOfTheErrorBody)
{
    // The JSON takes 50 bytes and the padding 600, so the cut at 400 leaves the JSON and 350
    // spaces. The spaces must stay in the log, so it is not trimmed. All of it is ASCII, so the
    // cut cannot split a character.
    const QByteArray body = R"({"error":{"message":"Incorrect API key provided"}})" + QByteArray(600, ' ');
    server.respond(QStringLiteral("/v1/models"), 401, body);
    EXPECT_EQ(models(),
              (ProbeResult{false, QStringLiteral("OpenAI returned HTTP 401"), QString::fromUtf8(body.left(400))}));
}

TEST_F(CloudProbes, ModelsBehindAProxyThatWantsALoginReportsHttp407)
{
    // The server itself would answer 200, so a 407 can only come from the proxy.
    server.respond(QStringLiteral("/v1/models"), 200, R"({"data":[{"id":"gpt-4o"}]})");
    LoopbackProxy proxy(LoopbackProxy::Credentials{QStringLiteral("corp.user"), QStringLiteral("pr0xy-S3cret")});
    // Declared after the proxy and therefore destroyed before it, so the proxy outlives the scope
    // that uses its address.
    SystemProxyScope systemProxy(proxy.url());
    Endpoints behindProxy = endpoints();
    // The .test domain is reserved and does not resolve in public DNS, so this name is of use only
    // to a client that goes through the proxy.
    behindProxy.openAIApi = QUrl(QStringLiteral("http://api.velk.test:%1").arg(server.port()));

    // A refused proxy login is an ordinary failed result with the proxy's page as its log, not a
    // thrown transfer error; run would fail on a throw.
    EXPECT_EQ(run(DiagProbes::openAIModels(kKey, behindProxy)),
              (ProbeResult{false, QStringLiteral("OpenAI returned HTTP 407"),
                           QStringLiteral("<html><body><h1>Proxy Authentication Required</h1></body></html>")}));
    // One refusal means that the request was not repeated, and the empty server list shows that it
    // got no further than the proxy.
    EXPECT_EQ(proxy.refusals(), 1);
    EXPECT_TRUE(server.requests().isEmpty());
}

// ------------------------------------------------------------ OpenRouter /key

TEST_F(CloudProbes, KeyDetailFollowsTheReply)
{
    struct Case {
        int status;
        const char *body;
        bool ok;
        const char *detail;
    };
    // Status 200 alone decides ok; the body only shapes the detail. A number is shown with two
    // decimals, and a null or absent value as "?". A member of the wrong type, even the unrelated
    // label, drops the detail back to "HTTP 200". The value -1.005 prints as -1.00 because the
    // nearest double lies slightly closer to zero.
    const QList<Case> cases = {
        {200, R"({"data":{"limit_remaining":5}})", true, "OpenRouter key OK (remaining ≈ 5.00)"},
        {200, R"({"data":{"label":"x","limit_remaining":-1.005,"usage":2}})", true,
         "OpenRouter key OK (remaining ≈ -1.00)"},
        {200, R"({"data":{"limit_remaining":null}})", true, "OpenRouter key OK (remaining ≈ ?)"},
        {200, R"({"data":null})", true, "OpenRouter key OK (remaining ≈ ?)"},
        {200, R"({})", true, "OpenRouter key OK (remaining ≈ ?)"},
        {200, R"({"data":{"limit_remaining":"5"}})", true, "OpenRouter key OK (HTTP 200)"},
        {200, R"({"data":"five"})", true, "OpenRouter key OK (HTTP 200)"},
        {200, R"({"data":{"label":7}})", true, "OpenRouter key OK (HTTP 200)"},
        {200, R"([1,2])", true, "OpenRouter key OK (HTTP 200)"},
        {200, "not json", true, "OpenRouter key OK (HTTP 200)"},
        {402, R"({"error":{"message":"Insufficient credits"}})", false, "OpenRouter /key HTTP 402"},
        {500, "", false, "OpenRouter /key HTTP 500"},
    };
    for (const Case &c : cases) {
        server.respond(QStringLiteral("/api/v1/key"), c.status, c.body);
        EXPECT_EQ(key(), (ProbeResult{c.ok, QString::fromUtf8(c.detail), QString::fromUtf8(c.body)})) << c.body;
    }
    // The list holds the requests of all cases, so the checks apply to failed replies as well as
    // good ones.
    for (const auto &request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/api/v1/key");
        EXPECT_EQ(header(request, "Authorization"), "Bearer " + kKey.toUtf8());
    }
}

TEST_F(CloudProbes, KeyLogIsEmptyWhenItsCutSplitsACharacter)
{
    // Byte 500 falls inside "é": the log is empty, the detail is judged as usual.
    const QByteArray prefix = R"({"data":{"limit_remaining":3},"pad":")";
    // The filler ends at index 498, so the two bytes of the letter take indexes 499 and 500. A cut
    // after 500 bytes keeps only the first of them, which is not valid UTF-8.
    const QByteArray body = prefix + QByteArray(499 - prefix.size(), 'a') + "\xc3\xa9\"}";
    // Checks the arithmetic of the test itself: if the prefix outgrew the filler, the cut would
    // miss the letter and the test would prove nothing.
    ASSERT_EQ(body.indexOf("\xc3\xa9"), 499);
    server.respond(QStringLiteral("/api/v1/key"), 200, body);
    EXPECT_EQ(key(), (ProbeResult{true, QStringLiteral("OpenRouter key OK (remaining ≈ 3.00)"), QString()}));
}

TEST_F(CloudProbes, AServiceEchoingTheKeyNeverPutsItIntoTheLog)
{
    // The service sends the full key back in its error body, which would otherwise go straight
    // into the log.
    server.respond(QStringLiteral("/api/v1/key"), 401, QByteArray(R"({"error":"bad key )") + kKey.toUtf8() + "\"}");
    const ProbeResult result = key();
    EXPECT_FALSE(result.ok);
    // The masked form has to be there, so the rest of the body is still logged. That the full key
    // is absent was already checked in run.
    EXPECT_TRUE(result.log.contains(QStringLiteral("sk-or-v\u2026cdef"))) << result.log.toStdString();
}

// ---------------------------------------------------------- OpenRouter chat

TEST_F(CloudProbes, ChatSendsTheFixedBodyAndHeaders)
{
    // The blanks and the newline around the reply must be gone from the detail.
    chatReplies(QStringLiteral("  VELK_OK\n"));
    EXPECT_EQ(chat().detail, QStringLiteral("Reply: VELK_OK"));

    ASSERT_EQ(server.requests().size(), 1);
    const auto &request = server.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/chat/completions");
    EXPECT_EQ(header(request, "Authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_EQ(header(request, "Content-Type"), "application/json");
    EXPECT_EQ(header(request, "HTTP-Referer"), "VELK-Diags");
    EXPECT_EQ(header(request, "X-Title"), "VELK Diags");

    // Compact JSON with exactly these members.
    EXPECT_FALSE(request.body.contains("\": ")) << request.body.toStdString();
    // The body is parsed for this comparison, so the order of the members does not matter, while
    // an extra or missing one does.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("user")},
                              {QStringLiteral("content"), QStringLiteral("Reply with exactly: VELK_OK")}};
    const QJsonObject expected{{QStringLiteral("model"), QStringLiteral("openai/gpt-4o-mini")},
                               {QStringLiteral("max_tokens"), 32},
                               {QStringLiteral("messages"), QJsonArray{message}}};
    EXPECT_EQ(body, expected);
    EXPECT_TRUE(request.body.contains("\"max_tokens\":32")) << "an integer, not 32.0";
    EXPECT_FALSE(request.body.contains(kKey.toUtf8()));
}

TEST_F(CloudProbes, ChatReplyIsShownWholeUpTo80CharactersAndClippedAfter)
{
    // Eighty characters is the longest reply that is shown unclipped.
    const QString eighty = QString(80, QLatin1Char('x'));
    chatReplies(eighty);
    const ProbeResult whole = chat();
    EXPECT_TRUE(whole.ok);
    EXPECT_EQ(whole.detail, QStringLiteral("Reply: ") + eighty);

    const QString eightyOne = QString(81, QLatin1Char('y'));
    chatReplies(eightyOne);
    // One character over the limit leaves 77 characters and the ellipsis, so a clipped reply is
    // shorter than the longest whole one.
    EXPECT_EQ(chat().detail, QStringLiteral("Reply: ") + QString(77, QLatin1Char('y')) + QStringLiteral("\u2026"));

    // Characters as the user sees them: 81 accented letters of two code points each.
    QString combined;
    for (int i = 0; i < 81; ++i)
        combined += QStringLiteral("e\u0301");
    chatReplies(combined);
    // Each letter is two UTF-16 units, so 77 letters make 154. Counting units instead would cut
    // after 77 of them, which is 38 letters and a bare "e" without its accent.
    EXPECT_EQ(chat().detail, QStringLiteral("Reply: ") + combined.left(154) + QStringLiteral("\u2026"));
}

TEST_F(CloudProbes, ChatWithoutAUsableReplyFails)
{
    struct Case {
        int status;
        const char *body;
    };
    // Status 200 is not enough for a chat: the reply must hold non-blank text at
    // choices[0].message.content. The cases have no choice, blank text, a number, no message,
    // choices as an object instead of an array, and a body that is not JSON. The 429 fails on its
    // status.
    const QList<Case> cases = {
        {200, R"({"choices":[]})"},
        {200, R"({"choices":[{"message":{"content":"  \n\t "}}]})"},
        {200, R"({"choices":[{"message":{"content":42}}]})"},
        {200, R"({"choices":[{"text":"VELK_OK"}]})"},
        {200, R"({"choices":{"message":{"content":"VELK_OK"}}})"},
        {200, "<html>oops</html>"},
        {429, R"({"error":{"message":"Rate limited"}})"},
    };
    for (const Case &c : cases) {
        server.respond(QStringLiteral("/api/v1/chat/completions"), c.status, c.body);
        EXPECT_EQ(chat(),
                  (ProbeResult{false, QStringLiteral("Chat completion failed (HTTP %1)").arg(c.status),
                               QString::fromUtf8(c.body)}))
            << c.body;
    }
}

TEST_F(CloudProbes, ChatLogKeepsTheFirst800Bytes)
{
    // Longer than the limit even before the JSON around it, and plain ASCII, so 800 bytes are also
    // 800 characters in the log. The verdict comes from the complete reply, not from the cut one.
    const QString content = QString(900, QLatin1Char('z'));
    chatReplies(content);
    const ProbeResult result = chat();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.log.size(), 800);
}

// ------------------------------------------------------------- keys and faults

TEST(CloudProbesKeys, AKeyWithAControlCharacterIsRefusedBeforeAnyRequest)
{
    LoopbackHttpServer server;
    server.respond(QStringLiteral("/v1/models"), 200, "{}");
    server.respond(QStringLiteral("/api/v1/key"), 200, "{}");
    server.respond(QStringLiteral("/api/v1/chat/completions"), 200, "{}");
    const Endpoints endpoints = loopbackEndpoints(server.port());

    // Covers a key with a whole extra header, a trailing newline, a tab, DEL and U+0085, a control
    // character beyond ASCII. The DEL literal is split in two because a, b and c are hex digits
    // and would be read as part of the \x escape.
    for (const QString &bad :
         {QStringLiteral("sk-abc\r\nX-Evil: 1"), QStringLiteral("sk-abc\n"), QStringLiteral("sk-\tabc"),
          QStringLiteral("sk-\x7f"
                         "abc"),
          QStringLiteral("sk-\u0085abc")}) {
        // The braced list compiles only if all four probes have the same signature. Default
        // arguments do not apply through a function pointer, so the third argument is passed as
        // {}.
        for (auto *probe : {&DiagProbes::openAIModels, &DiagProbes::openRouterKeyDirect,
                            &DiagProbes::basicChatCompletion, &DiagProbes::realtimeTextRoundTrip}) {
            ProbeOutcome out = runProbe(probe(bad, endpoints, {}));
            EXPECT_FALSE(out.result);
            EXPECT_TRUE(out.otherError);
            EXPECT_EQ(out.what,
                      QStringLiteral("API key contains a line break or another control character; nothing was sent"));
        }
    }
    // Leaves time for a request sent late to arrive; checked at once, the list could be empty just
    // because it was too early.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(CloudProbesFaults, TransferFailuresAreThrown)
{
    // Kept in a variable because the same number has to appear in the expected message.
    const quint16 port = closedLoopbackPort();
    const Endpoints closed = loopbackEndpoints(port);
    for (auto *probe :
         {&DiagProbes::openAIModels, &DiagProbes::openRouterKeyDirect, &DiagProbes::basicChatCompletion}) {
        ProbeOutcome out = runProbe(probe(kKey, closed, {}));
        EXPECT_FALSE(out.result);
        // An HTTP error status gives a failed ProbeResult, but a connection that never came about
        // is thrown as an HttpError of kind Transport, and the result stays empty.
        EXPECT_EQ(out.httpError, HttpError::Kind::Transport);
        EXPECT_EQ(out.what, QStringLiteral("Connection refused (127.0.0.1:%1)").arg(port));
    }
}

TEST(CloudProbesFaults, AServerThatNeverAnswersIsBoundedByTheRequestTimeout)
{
    SilentServer silent;
    QElapsedTimer clock;
    clock.start();
    ProbeOutcome out = runProbe(DiagProbes::openRouterKeyDirect(kKey, loopbackEndpoints(silent.port())));
    EXPECT_EQ(out.httpError, HttpError::Kind::TimedOut);
    // The two bounds put the timeout at about eight seconds. The lower one shows that the probe
    // really waited and did not fail early; the upper one, that it does not hang or start a second
    // attempt of the same length. The test takes that long to run.
    EXPECT_GE(clock.elapsed(), 7900);
    EXPECT_LT(clock.elapsed(), 10000);
}
