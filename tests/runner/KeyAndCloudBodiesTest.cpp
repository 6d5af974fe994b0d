// The release check, the key inventory and the cloud-API checks through the
// runner, with keys in memory and every outside service (and the gateway)
// played by a loopback server.
#include "app/AppServices.h"
#include "runner/DiagRunner.h"

#include "support/FakeKeys.h"
#include "support/LoopbackEndpoints.h"
#include "support/LoopbackHttpServer.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"
#include "support/TlsFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;

namespace {

// The three keys differ in their prefixes and last four characters. Masking keeps the first seven
// and the last four, so the OpenRouter key shows as sk-or-v…5678 and a mix-up would be visible.
const QString kOpenAIKey = QStringLiteral("sk-proj-openai-test-key-1234");
const QString kOpenRouterKey = QStringLiteral("sk-or-v1-openrouter-test-5678");
const QString kLiveAvatarKey = QStringLiteral("hg-liveavatar-test-9012");

// A test sets keys and replies, builds a runner and reads the row of one check at a time. Replies
// and keys may also change while a runner lives, and several tests rely on that.
class Checks : public ::testing::Test {
protected:
    // The outside services on `server`; the gateway on `gatewayPort`.
    std::unique_ptr<DiagRunner> runner(quint16 gatewayPort, AppVersion version = {QStringLiteral("0.1.0"), QString()})
    {
        DiagRunnerOptions options;
        // Every outside address leads to the fixture's server, so its list of requests shows all
        // that the checks sent out.
        options.endpoints = loopbackEndpoints(server.port());
        options.gatewayPort = gatewayPort;
        // The key store is shared, not handed over: a key set by the test after this point is seen
        // by the next check.
        options.services.keys = keys;
        options.appVersion = std::move(version);
        // The opener records addresses instead of starting a browser. It captures the fixture,
        // which outlives the runners because those are locals of the tests.
        options.openURL = [this](const QUrl &url) { opened.append(url); };
        return std::make_unique<DiagRunner>(withAppServices(std::move(options)));
    }
    // The usual runner, with nothing listening on the gateway's port, so the gateway counts as
    // down.
    std::unique_ptr<DiagRunner> runner() { return runner(closedLoopbackPort()); }

    // Waits for the check to end before reading, so the row returned is the finished one.
    DiagResult run(DiagRunner &r, DiagCheckID id)
    {
        await(r.run(id));
        return r.result(id);
    }

    // Sets the release manifest's reply. A later call replaces it, which lets one runner see
    // several releases in turn.
    void manifest(const char *json) { server.respond(QStringLiteral("/downloads/latest.json"), 200, json); }

    LoopbackHttpServer server;
    std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
    QList<QUrl> opened;
};

} // namespace

// ------------------------------------------------------------------ keys.env

TEST_F(Checks, KeyInventoryTellsWhichKeysArePresentMasked)
{
    // The flags say which keys exist; the status and the whole detail are expected in return.
    struct Case {
        bool openAI, openRouter, liveAvatar;
        DiagStatus status;
        const char *detail;
    };
    // One of the OpenAI and OpenRouter keys is enough to pass. The LiveAvatar key changes only the
    // end of the detail: alone it still fails, and without it the check can pass.
    const QList<Case> cases = {
        {false, true, false, DiagStatus::Pass,
         "OpenRouter present; OpenAI missing · LiveAvatar key missing (Person optional)"},
        {false, false, false, DiagStatus::Fail,
         "No keys in Application Support .env · LiveAvatar key missing (Person optional)"},
        {false, false, true, DiagStatus::Fail, "No keys in Application Support .env · LiveAvatar key present"},
        {true, false, false, DiagStatus::Pass,
         "OpenAI present; OpenRouter missing · LiveAvatar key missing (Person optional)"},
        {true, true, true, DiagStatus::Pass, "Both OpenAI and OpenRouter present · LiveAvatar key present"},
    };
    for (const Case &c : cases) {
        // All three are set or cleared in each pass, so nothing is left over from the case before.
        keys->openAIKey = c.openAI ? std::optional(kOpenAIKey) : std::nullopt;
        keys->openRouterKey = c.openRouter ? std::optional(kOpenRouterKey) : std::nullopt;
        keys->heyGenKey = c.liveAvatar ? std::optional(kLiveAvatarKey) : std::nullopt;
        // A new runner for each case, so the summary below cannot come from an earlier one.
        auto r = runner();
        const DiagResult row = run(*r, DiagCheckID::KeysEnv);
        EXPECT_EQ(row.status, c.status) << c.detail;
        EXPECT_EQ(row.detail, QString::fromUtf8(c.detail));
        // The summary is checked only up to its OpenAI part, with the start of the masked key or
        // the word missing.
        EXPECT_EQ(r->keySummary().startsWith(c.openAI ? QStringLiteral("OpenAI sk-proj")
                                                      : QStringLiteral("OpenAI missing")),
                  true);
    }

    // The last case left all three keys set, so each one is given again. The log lists the file's
    // path and a line for each key, present or not.
    keys->openAIKey.reset();
    keys->openRouterKey = kOpenRouterKey;
    keys->heyGenKey.reset();
    auto r = runner();
    EXPECT_EQ(run(*r, DiagCheckID::KeysEnv).log,
              QStringLiteral("path: /tmp/velk-test/VELK/.env\n"
                             "OPENAI_API_KEY: missing\n"
                             "OPENROUTER_API_KEY: sk-or-v…5678\n"
                             "HEYGEN_API_KEY: missing\n"));
}

TEST_F(Checks, ASecretsFileThatCannotBeReadFailsTheInventoryWithItsOneLine)
{
    // With an error set, the inventory fails with that text as its detail. The log still ends with
    // it on a line of its own, and the summary carries it after its last dot.
    keys->error = QStringLiteral("Cannot read /tmp/velk-test/VELK/.env: it is a FIFO, not a regular file");
    auto r = runner();
    const DiagResult row = run(*r, DiagCheckID::KeysEnv);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, keys->error);
    EXPECT_TRUE(row.log.endsWith(QStringLiteral("error: ") + keys->error + QLatin1Char('\n')));
    EXPECT_TRUE(r->keySummary().endsWith(QStringLiteral(" \u00b7 ") + keys->error));
}

TEST_F(Checks, KeyInventoryRebuildsTheKeySummary)
{
    auto r = runner();
    // The summary exists before any check has run, built from the keys as the runner found them.
    EXPECT_EQ(r->keySummary(), QStringLiteral("OpenAI missing · OpenRouter missing · LiveAvatar missing"));
    keys->openRouterKey = kOpenRouterKey;
    // Running the inventory brings the summary up to date with the key added since. The outcome
    // itself is of no interest here.
    run(*r, DiagCheckID::KeysEnv);
    EXPECT_EQ(r->keySummary(), QStringLiteral("OpenAI missing · OpenRouter sk-or-v…5678 · LiveAvatar missing"));
}

// ------------------------------------------------------------- missing keys

TEST_F(Checks, ChecksWithoutTheirKeyFailBeforeAnyRequest)
{
    // The key store starts out empty, so all four checks lack the key they need.
    auto r = runner();
    // Each check names the variable of its own key, which also pins which service it depends on.
    const QList<std::pair<DiagCheckID, const char *>> cases = {
        {DiagCheckID::OpenaiHTTP, "OPENAI_API_KEY missing"},
        {DiagCheckID::VoiceWS, "OPENAI_API_KEY missing"},
        {DiagCheckID::OpenRouterHTTP, "OPENROUTER_API_KEY missing"},
        {DiagCheckID::QueryBasic, "OPENROUTER_API_KEY missing"},
    };
    for (const auto &[id, detail] : cases) {
        const DiagResult row = run(*r, id);
        EXPECT_EQ(row.status, DiagStatus::Fail);
        EXPECT_EQ(row.detail, QString::fromUtf8(detail));
        // An empty log fits a check that had no reply to record.
        EXPECT_EQ(row.log, QString());
    }
    // The server stands for the cloud services, so an empty list shows that the checks gave up
    // before sending anything.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(Checks, AKeyWithAControlCharacterIsRefusedBeforeAnyRequest)
{
    // The literal is split on purpose. A hex escape takes all the hex digits after it, so in one
    // piece the letters d, e and f would become part of the escape.
    keys->openAIKey = QStringLiteral("sk-abc\x01"
                                     "def");
    // A tab counts as a control character too, even in the middle of the key.
    keys->openRouterKey = QStringLiteral("sk-or\tdef");
    auto r = runner();
    for (DiagCheckID id :
         {DiagCheckID::OpenaiHTTP, DiagCheckID::VoiceWS, DiagCheckID::OpenRouterHTTP, DiagCheckID::QueryBasic}) {
        // Each check refuses its key with the same sentence, whichever service the key is for.
        const DiagResult row = run(*r, id);
        EXPECT_EQ(row.status, DiagStatus::Fail);
        EXPECT_EQ(row.detail,
                  QStringLiteral("API key contains a line break or another control character; nothing was sent"));
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

// ----------------------------------------------------------- cloud checks

TEST_F(Checks, OpenAIAndChatChecksPassTheProbeResultsThrough)
{
    // Both keys are needed: one for the model list, the other for the chat request.
    keys->openAIKey = kOpenAIKey;
    keys->openRouterKey = kOpenRouterKey;
    server.respond(QStringLiteral("/v1/models"), 200, R"({"data":[]})");
    // The reply has spaces before and a line break after the text, and the row has to show it
    // trimmed as "Reply: VELK_OK".
    server.respond(QStringLiteral("/api/v1/chat/completions"), 200,
                   R"({"choices":[{"message":{"content":"  VELK_OK\n"}}]})");
    auto r = runner();

    DiagResult row = run(*r, DiagCheckID::OpenaiHTTP);
    EXPECT_EQ(row.status, DiagStatus::Pass);
    EXPECT_EQ(row.detail, QStringLiteral("OpenAI connected (HTTP 200)"));
    // The log holds the service's reply body unchanged.
    EXPECT_EQ(row.log, QStringLiteral(R"({"data":[]})"));

    row = run(*r, DiagCheckID::QueryBasic);
    EXPECT_EQ(row.status, DiagStatus::Pass);
    EXPECT_EQ(row.detail, QStringLiteral("Reply: VELK_OK"));
}

TEST_F(Checks, OpenRouterCheckWithTheGatewayDownFollowsTheDirectProbeAlone)
{
    keys->openRouterKey = kOpenRouterKey;
    // A numeric remaining limit is shown with two decimals, so 5 becomes 5.00.
    server.respond(QStringLiteral("/api/v1/key"), 200, R"({"data":{"limit_remaining":5}})");
    auto r = runner();
    const DiagResult row = run(*r, DiagCheckID::OpenRouterHTTP);
    EXPECT_EQ(row.status, DiagStatus::Pass);
    EXPECT_EQ(row.detail, QStringLiteral("OpenRouter key OK (remaining ≈ 5.00)"));
    // The log has a part for each source even when one was left out, and says why the gateway was
    // not asked.
    EXPECT_EQ(row.log, QStringLiteral("direct:\n{\"data\":{\"limit_remaining\":5}}\n\ngateway: skipped (not healthy)"));
}

TEST_F(Checks, OpenRouterCheckAddsTheGatewaysViewWithoutLettingItDecide)
{
    keys->openRouterKey = kOpenRouterKey;
    // The same loopback server plays the gateway.
    server.respond(QStringLiteral("/health"), 200, R"({"status":"ok"})");
    auto r = runner(server.port());

    // First the two disagree one way: the direct request is refused while the gateway is content.
    // The row fails, and the gateway's view is only added to the detail.
    server.respond(QStringLiteral("/api/v1/key"), 402, R"({"error":"credits"})");
    server.respond(QStringLiteral("/v1/settings/openrouter-key/check"), 200, R"({"ready":true,"message":"fine"})");
    DiagResult row = run(*r, DiagCheckID::OpenRouterHTTP);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, QStringLiteral("OpenRouter /key HTTP 402 · gateway check OK"));
    EXPECT_EQ(row.log,
              QStringLiteral("direct:\n{\"error\":\"credits\"}\n\ngateway:\n{\"ready\":true,\"message\":\"fine\"}"));

    // Now the other way round: the direct request succeeds and the gateway has no key, yet the row
    // passes. The limit is text instead of a number, so the detail gives the HTTP status in place
    // of a remaining amount.
    server.respond(QStringLiteral("/api/v1/key"), 200, R"({"data":{"limit_remaining":"lots"}})");
    server.respond(QStringLiteral("/v1/settings/openrouter-key/check"), 200,
                   R"({"ready":false,"message":"Gateway has no key"})");
    row = run(*r, DiagCheckID::OpenRouterHTTP);
    EXPECT_EQ(row.status, DiagStatus::Pass);
    EXPECT_EQ(row.detail, QStringLiteral("OpenRouter key OK (HTTP 200) · gateway check: Gateway has no key"));

    // The key went only into the Authorization header of the direct request.
    for (const auto &request : server.requests()) {
        // Empty again for each request, so a request without the header compares as an empty value
        // below.
        QByteArray authorization;
        for (const auto &[name, value] : request.headers) {
            // Header names are compared without regard to case, as HTTP defines them. The key may
            // not turn up in the value of any other header.
            if (name.compare("Authorization", Qt::CaseInsensitive) == 0)
                authorization = value;
            else
                EXPECT_FALSE(value.contains(kOpenRouterKey.toUtf8()));
        }
        EXPECT_FALSE(request.target.contains(kOpenRouterKey.toUtf8()));
        EXPECT_FALSE(request.body.contains(kOpenRouterKey.toUtf8()));
        // Requests from both runs are covered. Those to /api/v1/key must carry exactly the bearer
        // key; those to the gateway's addresses must carry no authorization at all.
        EXPECT_EQ(authorization, request.target == "/api/v1/key" ? "Bearer " + kOpenRouterKey.toUtf8() : QByteArray())
            << request.target.toStdString();
    }
}

TEST_F(Checks, NoKeyReachesARowOrTheReport)
{
    // All three keys are present, so the inventory and the summary have something to mask.
    keys->openAIKey = kOpenAIKey;
    keys->openRouterKey = kOpenRouterKey;
    keys->heyGenKey = kLiveAvatarKey;
    // Replies that echo the key they were sent.
    auto echo = [](const QString &key) { return "{\"error\":\"bad key " + key.toUtf8() + "\"}"; };
    server.respond(QStringLiteral("/v1/models"), 401, echo(kOpenAIKey));
    server.respond(QStringLiteral("/api/v1/key"), 401, echo(kOpenRouterKey));
    server.respond(QStringLiteral("/api/v1/chat/completions"), 401, echo(kOpenRouterKey));
    auto r = runner();
    // The inventory runs as well, because it reads all three keys to describe them, including the
    // one that none of the echoing replies contains.
    for (DiagCheckID id : {DiagCheckID::KeysEnv, DiagCheckID::OpenaiHTTP, DiagCheckID::OpenRouterHTTP,
                           DiagCheckID::QueryBasic, DiagCheckID::VoiceWS})
        run(*r, id);
    const QString report = r->markdownReport();
    // Each key is looked for in full. The masked form, with its first and last characters, is
    // allowed to appear.
    for (const QString &key : {kOpenAIKey, kOpenRouterKey, kLiveAvatarKey}) {
        EXPECT_FALSE(report.contains(key)) << key.toStdString();
        EXPECT_FALSE(r->keySummary().contains(key));
        // The rows are searched one by one in addition to the report, so a key in a detail or log
        // is found even if the report does not show it.
        for (const DiagResult &row : r->results()) {
            EXPECT_FALSE(row.detail.contains(key)) << row.id().toStdString();
            EXPECT_FALSE(row.log.contains(key)) << row.id().toStdString();
        }
    }
}

// ---------------------------------------------------------------- update.host

TEST_F(Checks, ANewerReleaseSetsTheUpdateAndItsPage)
{
    // The file is given as a bare name and is expected in the log as an address under /downloads/.
    // The tag is the version with a v in front.
    manifest(R"({"version":"0.2.0","build":"12","file":"VELK-0.2.0.dmg"})");
    auto r = runner(closedLoopbackPort(), {QStringLiteral("0.1.0"), QString()});
    const DiagResult row = run(*r, DiagCheckID::UpdateHost);
    const QString site = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    EXPECT_EQ(row.status, DiagStatus::Pass);
    // A build is added in parentheses only where there is one: the release has build 12, while the
    // running version has none.
    EXPECT_EQ(row.detail, QStringLiteral("Update available on 127.0.0.1: 0.2.0 (build 12) (running 0.1.0)"));
    EXPECT_EQ(row.log,
              QStringLiteral("running=0.1.0\n127.0.0.1=0.2.0 (build 12)\ndmg=") + site
                  + QStringLiteral("/downloads/VELK-0.2.0.dmg\ntag=v0.2.0"));
    // A successful check leaves both a label and an address on the runner. The address is the
    // download section of the site, not the disk image itself.
    EXPECT_EQ(r->availableUpdateLabel(), QStringLiteral("0.2.0 (build 12)"));
    EXPECT_EQ(r->availableUpdateURL(), QUrl(site + QStringLiteral("/#download")));

    // The address goes to the opener given in the options, so it lands in the fixture's list.
    r->openAvailableUpdate();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().toString(), site + QStringLiteral("/#download"));
    // The part after the number sign has to be a true fragment. If it had been encoded into the
    // path, the browser would ask the site for another page.
    EXPECT_EQ(opened.first().fragment(), QStringLiteral("download"));
}

TEST_F(Checks, TheSameReleaseClearsTheUpdateAndAFailureKeepsIt)
{
    // The running version has a build here, so releases of the same version can be told apart.
    auto r = runner(closedLoopbackPort(), {QStringLiteral("1.2"), QStringLiteral("57")});
    // The versions are equal and 58 is above 57, so the build alone makes this an update.
    manifest(R"({"version":"1.2","build":"58"})");
    run(*r, DiagCheckID::UpdateHost);
    // Asserted, because the rest of the test is about keeping and clearing this very update.
    ASSERT_EQ(r->availableUpdateLabel(), QStringLiteral("1.2 (build 58)"));

    // The release check fails: the update stays as it was.
    server.respond(QStringLiteral("/downloads/latest.json"), 404, "gone");
    DiagResult row = run(*r, DiagCheckID::UpdateHost);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail, QStringLiteral("127.0.0.1 returned 404"));
    // Without a manifest the log has only the running version to tell.
    EXPECT_EQ(row.log, QStringLiteral("running=1.2 (build 57)"));
    EXPECT_EQ(r->availableUpdateLabel(), QStringLiteral("1.2 (build 58)"));

    // The leading v is dropped before the comparison, so v1.2 with build 57 equals what is running
    // and the update is cleared.
    manifest(R"({"version":"v1.2","build":"57"})");
    row = run(*r, DiagCheckID::UpdateHost);
    EXPECT_EQ(row.status, DiagStatus::Pass);
    EXPECT_EQ(row.detail, QStringLiteral("Up to date with 127.0.0.1 (1.2 (build 57))"));
    EXPECT_EQ(r->availableUpdateLabel(), std::nullopt);
    EXPECT_EQ(r->availableUpdateURL(), std::nullopt);

    // The version decides before the build does: 1.1 is older than 1.2, so its build 99 does not
    // make it an update. The detail names the release found on the site, not the running one.
    manifest(R"({"version":"1.1","build":"99"})");
    EXPECT_EQ(run(*r, DiagCheckID::UpdateHost).detail, QStringLiteral("Up to date with 127.0.0.1 (1.1 (build 99))"));
}

TEST_F(Checks, AnUnknownRunningVersionIsShownAsAQuestionMark)
{
    manifest(R"({"version":"0.0.1"})");
    // An empty version with a known build. Even the low release 0.0.1 counts as newer than an
    // unknown version, and the build is still shown after the question mark.
    auto r = runner(closedLoopbackPort(), {QString(), QStringLiteral("5")});
    const DiagResult row = run(*r, DiagCheckID::UpdateHost);
    EXPECT_EQ(row.detail, QStringLiteral("Update available on 127.0.0.1: 0.0.1 (running ? (build 5))"));
    EXPECT_TRUE(row.log.startsWith(QStringLiteral("running=? (build 5)\n")));
}

TEST_F(Checks, AManifestThatIsNotJsonFailsTheReleaseCheck)
{
    // The request itself succeeds with status 200, so the failure comes from reading the body.
    manifest("<html>maintenance</html>");
    auto r = runner();
    const DiagResult row = run(*r, DiagCheckID::UpdateHost);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    // Only the start is compared, since the JSON parser's own reason follows in the parentheses.
    EXPECT_TRUE(row.detail.startsWith(QStringLiteral("The release manifest from 127.0.0.1 is not valid JSON (")))
        << row.detail.toStdString();
}

TEST_F(Checks, AnUntrustedCertificateFailsTheReleaseCheckWithTheTlsSentenceAndItsIssuer)
{
    // Supplies a server certificate from a test authority that the client does not trust.
    TlsFixture tls;
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    // A second server is needed because the fixture's own one speaks plain HTTP. For the same
    // reason the runner is put together by hand, with https addresses.
    LoopbackHttpServer site(tls.serverConfiguration());
    // This release would count as an update if it were ever read, so the missing label below shows
    // that it was not.
    site.respond(QStringLiteral("/downloads/latest.json"), 200, R"({"version":"9.0"})");
    DiagRunnerOptions options;
    options.endpoints = loopbackEndpoints(site.port(), QStringLiteral("https"));
    options.gatewayPort = closedLoopbackPort();
    options.services.keys = keys;
    options.appVersion = {QStringLiteral("0.1.0"), QString()};
    DiagRunner r(withAppServices(std::move(options)));

    const DiagResult row = run(r, DiagCheckID::UpdateHost);
    EXPECT_EQ(row.status, DiagStatus::Fail);
    EXPECT_EQ(row.detail,
              QStringLiteral("A TLS error caused the secure connection to fail. This often happens on corporate "
                             "or filtered networks that inspect HTTPS traffic. Try another network, download the "
                             "DMG in your browser, or ask IT to allow 127.0.0.1."));
    // The issuer goes to the log and not to the detail. It can tell a reader which authority
    // stands between them and the site.
    EXPECT_EQ(row.log, QStringLiteral("running=0.1.0\ncertificate issuer: VELK Test Authority"));
    EXPECT_EQ(r.availableUpdateLabel(), std::nullopt);
    // The handshake fails first, so no HTTP request reaches the server.
    EXPECT_TRUE(site.requests().isEmpty());
}
