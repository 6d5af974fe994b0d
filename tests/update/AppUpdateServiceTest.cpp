// The release check: manifest reading, version comparison and the fetch
// over the manifest addresses, against loopback servers (https with a
// certificate made for the test).
#include "update/AppUpdateService.h"
#include "update/UpdateService.h"

#include "support/LoopbackHttpServer.h"
#include "support/LoopbackProxy.h"
#include "support/ProxyProcess.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"
#include "support/TlsFixture.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;

namespace {

using Order = AppUpdateService::Order;
// The folder the manifests are taken to come from, and the host named in error texts. The fetch
// tests pass the same host while asking loopback servers, so "velk.ai" shows up in their messages.
const QUrl kDownloads(QStringLiteral("https://velk.ai/downloads/"));
const QString kHost = QStringLiteral("velk.ai");

// Throws UpdateError for a manifest that gives no release.
LatestRelease parse(const QByteArray &json)
{
    return AppUpdateService::parseManifest(json, kDownloads, kHost);
}

// Sets only the version and the build, the two things the comparison tests vary.
LatestRelease release(const QString &version, std::optional<QString> build)
{
    LatestRelease r;
    r.version = version;
    r.build = std::move(build);
    return r;
}

// Runs the event loop until the fetch has ended and keeps an error in the outcome instead of
// throwing it. The host is the name used in messages, separate from the addresses asked.
Outcome<LatestRelease> fetch(QList<QUrl> urls, const QString &host = kHost)
{
    return outcomeOf(AppUpdateService::fetchFirstRelease(std::move(urls), host));
}

// Header names are matched without regard to case, as HTTP has it. A missing header and an empty
// one both give an empty result.
QByteArray header(const LoopbackHttpServer::Request &request, const QByteArray &name)
{
    for (const auto &[key, value] : request.headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

} // namespace

// ------------------------------------------------------------------ manifest

TEST(ReleaseManifest, FieldsFollowTheManifest)
{
    struct Case {
        const char *json;
        const char *version;
        const char *tag;
        std::optional<QString> build;
        const char *dmgURL;
    };
    // Letters v of either case are trimmed from both ends, so "vv2.1Vv" gives version 2.1 and tag
    // v2.1. A build counts only as a text that is not blank: the number 58 is dropped, " 58 \n"
    // becomes "58". Where the file is missing, empty or not a text, the name is made from the
    // version, as VELK-1.2.dmg. The exact name VELK-latest.dmg is replaced in the same way, while
    // VELK-latest-arm64.dmg is kept.
    const QList<Case> cases = {
        {R"({"version":"1.4.0","build":"57","file":"VELK-1.4.0.dmg"})", "1.4.0", "v1.4.0", QStringLiteral("57"),
         "https://velk.ai/downloads/VELK-1.4.0.dmg"},
        {R"({"version":"V2.1"})", "2.1", "v2.1", std::nullopt, "https://velk.ai/downloads/VELK-2.1.dmg"},
        {R"({"version":"vv2.1Vv","extra":true})", "2.1", "v2.1", std::nullopt,
         "https://velk.ai/downloads/VELK-2.1.dmg"},
        // The v trim comes before the white-space trim.
        {R"({"version":" v1.2 "})", "v1.2", "vv1.2", std::nullopt, "https://velk.ai/downloads/VELK-v1.2.dmg"},
        {R"({"version":"1.2","build":58})", "1.2", "v1.2", std::nullopt, "https://velk.ai/downloads/VELK-1.2.dmg"},
        {R"({"version":"1.2","build":" 58 \n"})", "1.2", "v1.2", QStringLiteral("58"),
         "https://velk.ai/downloads/VELK-1.2.dmg"},
        {R"({"version":"1.2","build":"  "})", "1.2", "v1.2", std::nullopt, "https://velk.ai/downloads/VELK-1.2.dmg"},
        {R"({"version":"1.2","file":""})", "1.2", "v1.2", std::nullopt, "https://velk.ai/downloads/VELK-1.2.dmg"},
        {R"({"version":"1.2","file":"VELK-latest.dmg"})", "1.2", "v1.2", std::nullopt,
         "https://velk.ai/downloads/VELK-1.2.dmg"},
        {R"({"version":"1.2","file":"VELK-latest-arm64.dmg"})", "1.2", "v1.2", std::nullopt,
         "https://velk.ai/downloads/VELK-latest-arm64.dmg"},
        {R"({"version":"1.2","file":7})", "1.2", "v1.2", std::nullopt, "https://velk.ai/downloads/VELK-1.2.dmg"},
        // Used as received, and kept inside the manifest's folder.
        {R"({"version":"1.2","file":" my app.dmg"})", "1.2", "v1.2", std::nullopt,
         "https://velk.ai/downloads/%20my%20app.dmg"},
        {R"({"version":"1.2","file":"../../etc/x.dmg"})", "1.2", "v1.2", std::nullopt,
         "https://velk.ai/downloads/..%2F..%2Fetc%2Fx.dmg"},
    };
    for (const Case &c : cases) {
        // Names the manifest in each failure message, since all rows share the same checks.
        SCOPED_TRACE(c.json);
        const LatestRelease r = parse(c.json);
        EXPECT_EQ(r.version, QString::fromUtf8(c.version));
        EXPECT_EQ(r.tag, QString::fromUtf8(c.tag));
        EXPECT_EQ(r.build, c.build);
        // The fully encoded form keeps "%20" in the text, where the default form would show a
        // plain space.
        EXPECT_EQ(r.dmgURL.toString(QUrl::FullyEncoded), QString::fromUtf8(c.dmgURL));
        // Ends the test here if there is no page address, because the next line dereferences it.
        ASSERT_TRUE(r.htmlURL);
        EXPECT_EQ(r.htmlURL->toString(), QStringLiteral("https://velk.ai/#download"));
    }
}

// Looks at the parts of the address, since a "#" taken into the path would be a different address
// from one with a fragment.
TEST(ReleaseManifest, ThePageAnchorIsAFragmentOfTheSiteRoot)
{
    const LatestRelease r = parse(R"({"version":"1.0"})");
    ASSERT_TRUE(r.htmlURL);
    EXPECT_EQ(r.htmlURL->path(), QStringLiteral("/"));
    EXPECT_EQ(r.htmlURL->fragment(), QStringLiteral("download"));
    EXPECT_EQ(r.dmgName, QStringLiteral("VELK-1.0.dmg"));
}

TEST(ReleaseManifest, UnusableManifestsGiveTheirErrors)
{
    const QString noRelease = QStringLiteral("Could not read the latest release from velk.ai.");
    struct Case {
        const char *body;
        UpdateError::Kind kind;
    };
    // An empty body, a web page and a bare JSON text count as not JSON. An array, or an object
    // without a usable version, is valid JSON with no release in it. "vVv" belongs to the second
    // kind because trimming leaves nothing.
    const QList<Case> cases = {
        {"", UpdateError::Kind::NotJson},
        {"<html>", UpdateError::Kind::NotJson},
        {"\"1.2\"", UpdateError::Kind::NotJson},
        {"[1,2]", UpdateError::Kind::NoRelease},
        {"{}", UpdateError::Kind::NoRelease},
        {R"({"version":1.2})", UpdateError::Kind::NoRelease},
        {R"({"version":null})", UpdateError::Kind::NoRelease},
        {R"({"version":"vVv"})", UpdateError::Kind::NoRelease},
        {R"({"version":"   "})", UpdateError::Kind::NoRelease},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        try {
            // Must throw; going on to the next line is the failure, and it does not stop the
            // remaining rows.
            parse(c.body);
            ADD_FAILURE() << "parsed";
        } catch (const UpdateError &e) {
            EXPECT_EQ(e.kind(), c.kind);
            // This sentence is fixed, so it is compared whole. The other one goes on with details
            // in parentheses, so only its beginning is compared.
            if (c.kind == UpdateError::Kind::NoRelease)
                EXPECT_EQ(QString::fromUtf8(e.what()), noRelease);
            else
                EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(
                    QStringLiteral("The release manifest from velk.ai is not valid JSON (")))
                    << e.what();
        }
    }
}

// --------------------------------------------------------------- comparisons

TEST(ReleaseVersions, IsNewer)
{
    struct Case {
        const char *release;
        std::optional<QString> build;
        const char *running;
        const char *runningBuild;
        bool newer;
    };
    // The version decides first: 1.3 build 1 beats 1.2.9 build 999, and 1.1 build 99 loses to 1.2
    // build 1. With equal versions the build decides, so 58 beats 57, and a release with no build
    // or a blank one is not newer. "2.0.0-rc.1" equals "2", which leaves build 5 against 4. A
    // running version "?" ranks like zero: 1.0 is newer outright, while 0.0 is newer only through
    // its build 1 against none.
    const QList<Case> cases = {
        {"1.3", QStringLiteral("1"), "1.2.9", "999", true},
        {"1.3", std::nullopt, "1.2.9", "", true},
        {"1.2", QStringLiteral("58"), "1.2.0", "57", true},
        {"1.2", std::nullopt, "1.2", "57", false},
        {"1.2", QStringLiteral("57"), "1.2", "57", false},
        {"1.2", QStringLiteral("56"), "1.2", "57", false},
        {"1.2", QStringLiteral(" 58 "), "1.2", "57", true},
        {"1.2", QStringLiteral("   "), "1.2", "", false},
        {"1.2", QStringLiteral("1"), "1.2", "", true},
        {"1.1", QStringLiteral("99"), "1.2", "1", false},
        {"1.10", std::nullopt, "1.9", "", true},
        {"2.0.0-rc.1", QStringLiteral("5"), "2", "4", true},
        {"1.0", std::nullopt, "?", "", true},
        {"0.0", QStringLiteral("1"), "?", "", true},
        {"1.2", QStringLiteral("build 42"), "1.2", "41", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(AppUpdateService::isNewer(release(QString::fromUtf8(c.release), c.build),
                                            QString::fromUtf8(c.running), QString::fromUtf8(c.runningBuild)),
                  c.newer)
            << c.release << " vs " << c.running << " build " << c.runningBuild;
    }
}

// The running app knows its build, so a release of the same version with an
// early build is not offered as an update to itself.
TEST(ReleaseVersions, TheRunningBuildIsNotOfferedAnEarlierBuildOfItsOwnVersion)
{
    const AppVersion running = AppVersion::running();
    // The check below offers build 1 as the earlier one. It would really be newer than build 0 and
    // the same as build 1, so neither can be tested this way.
    if (running.build == u"0" || running.build == u"1")
        GTEST_SKIP() << "built without a checkout: no earlier build to offer";
    EXPECT_FALSE(
        AppUpdateService::isNewer(release(running.version, QStringLiteral("1")), running.version, running.build))
        << "running build \"" << running.build.toStdString() << "\"";
    // The very same version and build is no update either.
    EXPECT_FALSE(AppUpdateService::isNewer(release(running.version, running.build), running.version, running.build));
}

TEST(ReleaseVersions, CompareVersions)
{
    struct Case {
        const char *a;
        const char *b;
        Order order;
    };
    // Missing parts count as zero and empty ones are skipped, so 1.2 equals 1.2.0 and "1..2"
    // equals 1.2. The digits of one part are read together: "0b5" is 5, which makes 1.0b5 equal to
    // 1.5 and higher than 1.0.5, and "-1.2-3" reads as 1.23. Parts compare as numbers, so 1.10 is
    // above 1.9. A digit outside ASCII does not count, and a number of twenty digits ranks below 1
    // instead of above it.
    const QList<Case> cases = {
        {"1.2", "1.2.0", Order::Same},
        {"1.10", "1.9", Order::Higher},
        {"2.0.0-rc.1", "2", Order::Same},
        {"v1.2", "1.2", Order::Same},
        {"1.2V", "V1.2", Order::Same},
        {"1..2", "1.2", Order::Same},
        {"1.0b5", "1.0.5", Order::Higher},
        {"1.0b5", "1.5", Order::Same},
        {"0b5", "5", Order::Same},
        {"-1.2-3", "1.23", Order::Same},
        {"", "0", Order::Same},
        {"?", "0.0.1", Order::Lower},
        {"1.\u0661", "1.0", Order::Same},
        {"99999999999999999999", "1", Order::Lower},
        {"1.2.3", "1.2.4", Order::Lower},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AppUpdateService::compareVersions(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.order)
            << c.a << " vs " << c.b;
}

TEST(ReleaseVersions, CompareBuild)
{
    struct Case {
        const char *a;
        const char *b;
        Order order;
    };
    // A build is one number made of all its digits: "1.2.3" reads as 123, just below 124, and
    // "build 42" as 42. Without digits it ranks below 1. As texts, "10" would sort before "9";
    // here it is higher.
    const QList<Case> cases = {
        {"58", "57", Order::Higher}, {"1.2.3", "124", Order::Lower}, {"build 42", "42", Order::Same},
        {"", "0", Order::Same},      {"x", "1", Order::Lower},       {"10", "9", Order::Higher},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AppUpdateService::compareBuild(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.order)
            << c.a << " vs " << c.b;
}

TEST(ReleaseVersions, DisplayLabel)
{
    struct Case {
        const char *version;
        std::optional<QString> build;
        const char *label;
    };
    // Letters v are trimmed from the ends but white space is not, so " v1.4 " stays whole: its v
    // is not at an end. An empty build adds nothing, while a build of one space is shown as it is,
    // giving two spaces before the closing parenthesis.
    const QList<Case> cases = {
        {"V1.4.0", QStringLiteral("57"), "1.4.0 (build 57)"},
        {"1.4.0", std::nullopt, "1.4.0"},
        {"1.4.0", QString(), "1.4.0"},
        {"1.4.0", QStringLiteral(" "), "1.4.0 (build  )"},
        {" v1.4 ", std::nullopt, " v1.4 "},
        {"vv2v", QStringLiteral("3"), "2 (build 3)"},
        {"?", QStringLiteral("12"), "? (build 12)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AppUpdateService::displayLabel(QString::fromUtf8(c.version), c.build), QString::fromUtf8(c.label))
            << c.version;
}

// --------------------------------------------------------------------- fetch

TEST(ReleaseFetch, ManifestAddressesAreTheBareHostThenItsWwwHost)
{
    // The order matters, since the fetch tries the addresses from first to last.
    EXPECT_EQ(AppUpdateService::manifestAddresses(QUrl(QStringLiteral("https://velk.ai"))),
              (QList<QUrl>{QUrl(QStringLiteral("https://velk.ai/downloads/latest.json")),
                           QUrl(QStringLiteral("https://www.velk.ai/downloads/latest.json"))}));
    // An address has no www form.
    EXPECT_EQ(AppUpdateService::manifestAddresses(QUrl(QStringLiteral("http://127.0.0.1:4321"))),
              (QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:4321/downloads/latest.json"))}));
}

TEST(ReleaseFetch, ASecondAddressAnswersWhenTheFirstGives404)
{
    // No answer is set for this server, so it replies 404 and the fetch moves on to the second.
    LoopbackHttpServer bare;
    LoopbackHttpServer www;
    www.respond(QStringLiteral("/downloads/latest.json"), 200,
                R"({"version":"2.0","build":"7","file":"VELK-2.0.dmg"})");

    Outcome<LatestRelease> out = fetch({QUrl(bare.url(QStringLiteral("/downloads/latest.json"))),
                                        QUrl(www.url(QStringLiteral("/downloads/latest.json")))});
    ASSERT_TRUE(out.value) << out.what.toStdString();
    EXPECT_EQ(out.value->version, QStringLiteral("2.0"));
    EXPECT_EQ(out.value->build, QStringLiteral("7"));
    // The image and page addresses follow the server that answered, not the host passed for
    // messages.
    EXPECT_EQ(out.value->dmgURL.toString(), www.url(QStringLiteral("/downloads/VELK-2.0.dmg")));
    EXPECT_EQ(out.value->htmlURL->toString(), www.url(QStringLiteral("/#download")));

    // One request each shows that a failed address is not tried again; it also guards the first()
    // calls below.
    ASSERT_EQ(bare.requests().size(), 1);
    ASSERT_EQ(www.requests().size(), 1);
    for (const auto *server : {&bare, &www}) {
        const auto &request = server->requests().first();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/downloads/latest.json");
        // The agent is one fixed text on whatever system the test runs, and the request carries
        // neither credentials nor a body.
        EXPECT_EQ(header(request, "User-Agent"), "VELK-macOS");
        EXPECT_TRUE(header(request, "Authorization").isEmpty());
        EXPECT_TRUE(request.body.isEmpty());
    }
}

TEST(ReleaseFetch, BothAddressesFailingThrowsTheSecondError)
{
    LoopbackHttpServer bare;
    LoopbackHttpServer www;
    // Neither server has an answer set, so both give 404.
    Outcome<LatestRelease> out = fetch({QUrl(bare.url(QStringLiteral("/downloads/latest.json"))),
                                        QUrl(www.url(QStringLiteral("/downloads/latest.json")))});
    EXPECT_TRUE(out.threw<UpdateError>());
    // The message names the host passed to fetch, although the reply came from 127.0.0.1.
    EXPECT_EQ(out.what, QStringLiteral("velk.ai returned 404"));

    // A refused first address and a broken manifest on the second: the manifest's error.
    www.respond(QStringLiteral("/downloads/latest.json"), 200, R"({"version":42})");
    // The closed port refuses the connection, so the first failure is a transfer error and differs
    // from the second; the text then shows which of the two is reported.
    out = fetch({QUrl(QStringLiteral("http://127.0.0.1:%1/downloads/latest.json").arg(closedLoopbackPort())),
                 QUrl(www.url(QStringLiteral("/downloads/latest.json")))});
    EXPECT_EQ(out.what, QStringLiteral("Could not read the latest release from velk.ai."));

    // The other way round: the transfer error of the second.
    const quint16 closed = closedLoopbackPort();
    // The port is kept in a variable because the expected message contains it, and a second call
    // would reserve another port.
    out = fetch({QUrl(www.url(QStringLiteral("/downloads/latest.json"))),
                 QUrl(QStringLiteral("http://127.0.0.1:%1/downloads/latest.json").arg(closed))});
    EXPECT_EQ(out.what, QStringLiteral("Connection refused (127.0.0.1:%1)").arg(closed));
}

TEST(ReleaseFetch, TheWholeSiteFetchUsesTheEndpointsHost)
{
    LoopbackHttpServer site;
    site.respond(QStringLiteral("/downloads/latest.json"), 503, "busy");
    Endpoints endpoints = Endpoints::production();
    // Only the download site is replaced; the other endpoints keep their production values.
    endpoints.downloadSite = QUrl(site.url(QString()));
    Outcome<LatestRelease> out = outcomeOf(AppUpdateService::fetchLatestRelease(endpoints));
    // Here the host in the message comes from the endpoint itself, unlike in the tests that pass
    // kHost.
    EXPECT_EQ(out.what, QStringLiteral("127.0.0.1 returned 503"));
    // A numeric address has no www form, so the 503 ends the check after a single request.
    EXPECT_EQ(site.requests().size(), 1);
}

class ReleaseFetchTls : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // certificate. Each test gets a fixture, and so a certificate, of its own.
    void SetUp() override { ASSERT_TRUE(tls.isReady()) << tls.error().toStdString(); }
    TlsFixture tls;
};

TEST_F(ReleaseFetchTls, AnUntrustedCertificateGivesTheTlsSentence)
{
    LoopbackHttpServer site(tls.serverConfiguration());
    // A good manifest is ready, so the only thing that can fail this fetch is the certificate.
    site.respond(QStringLiteral("/downloads/latest.json"), 200, R"({"version":"9.9"})");
    Outcome<LatestRelease> out = fetch({QUrl(site.url(QStringLiteral("/downloads/latest.json")))});
    ASSERT_TRUE(out.threw<UpdateError>()) << out.what.toStdString();
    EXPECT_EQ(out.what, AppUpdateService::tlsSentence(kHost));
    // Spells the sentence out as well, since the line above would still hold if the wording
    // changed in both places.
    EXPECT_EQ(out.what,
              QStringLiteral("A TLS error caused the secure connection to fail. This often happens on corporate "
                             "or filtered networks that inspect HTTPS traffic. Try another network, download the "
                             "DMG in your browser, or ask IT to allow velk.ai."));
    // The outcome keeps only a pointer to the exception, so it is thrown again here to reach the
    // issuer.
    try {
        std::rethrow_exception(out.error);
    } catch (const UpdateError &e) {
        // The certificate is self-signed, so its issuer is the common name the fixture gave it.
        EXPECT_EQ(e.certificateIssuer(), QStringLiteral("VELK Test Authority"));
    }
    // Nothing was asked of a peer that could not be verified.
    EXPECT_TRUE(site.requests().isEmpty());
}

TEST_F(ReleaseFetchTls, ATrustedCertificateIsAccepted)
{
    // Made before the fetch and alive until the test ends, so the trust covers the whole
    // connection. The rest is set up as in the test above, which makes trust the one difference.
    TrustedInTest trusted(tls.certificate());
    LoopbackHttpServer site(tls.serverConfiguration());
    site.respond(QStringLiteral("/downloads/latest.json"), 200, R"({"version":"9.9"})");
    Outcome<LatestRelease> out = fetch({QUrl(site.url(QStringLiteral("/downloads/latest.json")))});
    ASSERT_TRUE(out.value) << out.what.toStdString();
    EXPECT_EQ(out.value->version, QStringLiteral("9.9"));
    EXPECT_EQ(out.value->htmlURL->toString(), site.url(QStringLiteral("/#download")));
}

TEST(ReleaseFetch, ASiteThatAcceptsAndNeverAnswersIsBoundedByTheManifestTimeout)
{
    SilentServer silent;
    // Far shorter than a real wait, to keep the test quick.
    const std::chrono::milliseconds timeout{400};
    QElapsedTimer clock;
    // Started before the fetch, so the measured time covers all of it.
    clock.start();
    const QList<QUrl> addresses{QUrl(silent.url(QStringLiteral("/downloads/latest.json")))};
    Outcome<LatestRelease> out = outcomeOf(
        AppUpdateService::fetchFirstRelease(addresses, kHost, CancelToken(), timeout));
    EXPECT_TRUE(out.threw<UpdateError>());
    EXPECT_EQ(out.what, QStringLiteral("The request timed out."));
    // At least 380 ms must have passed, which shows that the limit ended the request and not an
    // earlier failure. The 20 ms allow for coarse timers.
    EXPECT_GE(clock.elapsed(), timeout.count() - 20);
}

// Through a proxy the manifest goes out as HTTP/2 where the site speaks it;
// the release check's limits hold there too: a manifest beyond the bound on
// a reply's body fails the check, and a tunnel slower than the check's time
// limit ends it at that limit.
TEST(ReleaseFetch, ThroughAProxyOverHttp2TheChecksLimitsHold)
{
    TlsFixture tls({QStringLiteral("dl.velk.test")});
    ASSERT_TRUE(tls.isReady()) << tls.error().toStdString();
    TrustedInTest trusted(tls.certificate());
    struct Case {
        const char *path;
        int connectDelayMs;
        std::chrono::milliseconds timeout;
        QString expected;
    };
    // 20971520 is 20 times 1024 times 1024, or 20 MiB against a bound of 8 MiB; that row keeps the
    // normal time limit, so size is what fails. In the second row the tunnel takes 1500 ms and the
    // limit is 400 ms, so time is what fails.
    const QList<Case> cases = {
        {"/bytes/20971520", 0, AppUpdateService::kManifestTimeout, QStringLiteral("Reply body larger than 8 MiB")},
        {"/downloads/latest.json", 1500, std::chrono::milliseconds(400), QStringLiteral("The request timed out.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ProxyProcess::Options options;
        options.answer = QStringLiteral("tunnel");
        // Handed over as files, because the proxy runs as a process of its own.
        options.originCertificate = tls.certificatePath();
        options.originKey = tls.keyPath();
        options.connectDelayMs = c.connectDelayMs;
        // A new proxy for each row, since the delay is among the options it is built with.
        ProxyProcess proxy(options);
        ASSERT_TRUE(proxy.isRunning()) << proxy.errors().toStdString();
        // Declared after the proxy, so it ends first and the setting does not outlive the proxy it
        // points to.
        SystemProxyScope scope(QStringLiteral("http://127.0.0.1:%1").arg(proxy.port()));

        const QList<QUrl> addresses{QUrl(QStringLiteral("https://dl.velk.test") + QString::fromLatin1(c.path))};
        QElapsedTimer clock;
        clock.start();
        Outcome<LatestRelease> out = outcomeOf(
            AppUpdateService::fetchFirstRelease(addresses, kHost, CancelToken(), c.timeout));
        EXPECT_TRUE(out.threw<UpdateError>());
        EXPECT_EQ(out.what.toStdString(), c.expected.toStdString());
        // The slow row must end before its 1500 ms delay is over, which proves that the check did
        // not wait for the tunnel. The other row only has a loose bound of 20 s against a hang.
        EXPECT_LT(clock.elapsed(), c.connectDelayMs > 0 ? c.connectDelayMs : 20000);
        // In the slow row the check ends before the tunnel opens, so there is no answer from the
        // site to look at.
        if (c.connectDelayMs == 0) {
            // The site's own account, once its answer has ended (its
            // progress lines come before): it answered over HTTP/2.
            const auto answer = [&proxy] {
                // Gives the first entry the site wrote about itself, or an empty text while there
                // is none yet.
                for (const ProxyProcess::Request &request : proxy.requests()) {
                    if (request.method == u"ORIGIN")
                        return request.head;
                }
                return QString();
            };
            // The entry comes from another process and may arrive after the fetch has already
            // failed, so the loop is spun until it is there.
            ASSERT_TRUE(spinUntil([&] { return !answer().isEmpty(); }, std::chrono::seconds(10)));
            // Without this a fall back to HTTP/1.1 would go unnoticed, because the size error
            // alone does not tell the protocol.
            EXPECT_TRUE(answer().startsWith(u"h2 ")) << answer().toStdString();
        }
    }
}
