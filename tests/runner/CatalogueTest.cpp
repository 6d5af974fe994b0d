/*
 * Pins down the table of diagnostic checks: their order, sections, prerequisites, time limits, raw
 * names and displayed texts. Most tests walk allChecks and compare each entry with a rule or a
 * small table of exceptions, so a check added later is covered without a new test. The totals and
 * the quoted texts are fixed, however, and have to be changed together with the catalogue. A last
 * test covers the equality of DiagResult.
 */
#include "runner/Catalogue.h"

#include <gtest/gtest.h>

#include <set>

using namespace velk;

TEST(Catalogue, HasTwentySevenUniqueChecksInDeclarationOrder)
{
    const auto &all = allChecks();
    ASSERT_EQ(all.size(), 27);
    EXPECT_EQ(all.first(), DiagCheckID::UpdateHost);
    EXPECT_EQ(all.last(), DiagCheckID::PortsCleanup);
    // A set drops duplicates, so 27 entries at the end prove that no two checks share a raw name.
    std::set<QString> raws;
    for (int i = 0; i < all.size(); ++i) {
        // The index has to equal the position in allChecks, since the prerequisite test below
        // compares indexes to judge the order.
        EXPECT_EQ(catalogueIndex(all[i]), i);
        raws.insert(rawValue(all[i]));
    }
    EXPECT_EQ(raws.size(), 27u);
}

TEST(Catalogue, SectionsJoinedInOrderGiveTheCatalogue)
{
    QList<DiagCheckID> joined;
    for (DiagSection s : allSections()) {
        for (DiagCheckID id : checks(s)) {
            // The mapping is checked both ways: a check listed under a section must name that same
            // section.
            EXPECT_EQ(section(id), s) << rawValue(id).toStdString();
            joined.append(id);
        }
    }
    EXPECT_EQ(joined, allChecks());
    // The sizes add up to the total: 4 + 4 + 1 + 5 + 12 + 1 = 27. Moving a check to another
    // section changes two of them.
    EXPECT_EQ(checks(DiagSection::KeysAuth).size(), 4);
    EXPECT_EQ(checks(DiagSection::GatewayDatabase).size(), 4);
    EXPECT_EQ(checks(DiagSection::Voice).size(), 1);
    EXPECT_EQ(checks(DiagSection::LiveAvatar).size(), 5);
    EXPECT_EQ(checks(DiagSection::Webrtc).size(), 12);
    EXPECT_EQ(checks(DiagSection::Teardown), QList<DiagCheckID>{DiagCheckID::PortsCleanup});
}

TEST(Catalogue, PrerequisitesPrecedeTheirDependantsAndNothingNeedsTheTeardown)
{
    for (DiagCheckID id : allChecks()) {
        for (DiagCheckID prereq : requiresPass(id)) {
            // The strict comparison also rules out cycles and a check that requires itself.
            EXPECT_LT(catalogueIndex(prereq), catalogueIndex(id)) << rawValue(id).toStdString();
            EXPECT_NE(prereq, DiagCheckID::PortsCleanup);
        }
    }
    // Media stats hangs off the room list, not the agent join; only the text message needs the agent join.
    EXPECT_EQ(requiresPass(DiagCheckID::WebrtcMediaStats), QList<DiagCheckID>{DiagCheckID::WebrtcListRooms});
    for (DiagCheckID id : allChecks()) {
        // Comparing two truth values covers both directions: the text message must require the
        // agent join, and no other check may.
        EXPECT_EQ(requiresPass(id).contains(DiagCheckID::WebrtcAgentJoin), id == DiagCheckID::WebrtcTextMessage);
    }
    // Lists compare in order, so the stack has to come before the room list here.
    EXPECT_EQ(requiresPass(DiagCheckID::WebrtcVoiceREST),
              (QList<DiagCheckID>{DiagCheckID::WebrtcStack, DiagCheckID::WebrtcListRooms}));
    EXPECT_EQ(requiresPass(DiagCheckID::AvatarPersonStart),
              (QList<DiagCheckID>{DiagCheckID::WebrtcStack, DiagCheckID::KeysLiveAvatar}));
}

TEST(Catalogue, TimeoutsAreTenSecondsExceptTheTabledOnes)
{
    // Holds just the exceptions. A check that is not in this map must have a limit of 10 seconds,
    // so a new check with another limit needs an entry.
    const std::map<DiagCheckID, int> special{
        {DiagCheckID::UpdateHost, 15},        {DiagCheckID::LiveAvatarSpeakSession, 15},
        {DiagCheckID::HeyGenSignaling, 12},   {DiagCheckID::WebrtcAgentJoin, 30},
        {DiagCheckID::WebrtcMediaStats, 30},  {DiagCheckID::WebrtcTextMessage, 60},
        {DiagCheckID::AvatarPersonStart, 45},
    };
    for (DiagCheckID id : allChecks()) {
        const auto it = special.find(id);
        EXPECT_EQ(timeoutSeconds(id), it == special.end() ? 10 : it->second) << rawValue(id).toStdString();
    }
}

TEST(Catalogue, RawValueLookups)
{
    struct Case {
        const char *raw;
        std::optional<DiagCheckID> expected;
    };
    // Lookups are exact: a different case, a trailing space, an empty text and an unknown name all
    // give no value.
    const Case cases[] = {
        {"database", DiagCheckID::Database},
        {"gateway.health", DiagCheckID::GatewayHealth},
        {"webrtc.sfu_tcp", DiagCheckID::WebrtcSFUTCP},
        {"ports.cleanup", DiagCheckID::PortsCleanup},
        {"Gateway.Health", std::nullopt},
        {"DATABASE", std::nullopt},
        {"", std::nullopt},
        {"gateway.health ", std::nullopt},
        {"no.such.check", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(checkFromRawValue(QString::fromUtf8(c.raw)), c.expected) << c.raw;

    for (DiagCheckID id : allChecks()) {
        // Name and check must convert back and forth without loss, for otherwise a raw name could
        // lead to a different check.
        EXPECT_EQ(checkFromRawValue(rawValue(id)), id);
        // Only "database" has no dot.
        EXPECT_EQ(rawValue(id).contains(QLatin1Char('.')), id != DiagCheckID::Database);
        // Both texts take the endpoints because some of them show an address, as the test below
        // spells out.
        EXPECT_FALSE(title(id, Endpoints::production()).isEmpty());
        EXPECT_FALSE(blurb(id, Endpoints::production()).isEmpty());
    }
    for (DiagSection s : allSections())
        EXPECT_EQ(sectionFromRawValue(rawValue(s)), s);
    EXPECT_EQ(sectionFromRawValue(u"webrtc"), DiagSection::Webrtc);
    EXPECT_EQ(sectionFromRawValue(u"WebRTC"), std::nullopt);
    for (DiagStatus s : allStatuses())
        EXPECT_EQ(statusFromRawValue(rawValue(s)), s);
    EXPECT_EQ(rawValue(DiagStatus::Skip), QStringLiteral("skip"));
}

TEST(Catalogue, TitlesAndSubtitlesAsTabled)
{
    EXPECT_EQ(title(DiagCheckID::GatewayHealth, Endpoints::production()), QStringLiteral("Gateway /health"));
    // The address comes from the production endpoints, so changing those changes the expected text
    // too.
    EXPECT_EQ(blurb(DiagCheckID::GatewayHealth, Endpoints::production()),
              QStringLiteral("GET http://127.0.0.1:8741/health"));
    EXPECT_EQ(title(DiagCheckID::WebrtcTextMessage, Endpoints::production()),
              QStringLiteral("WebRTC text_message (1200 clip)"));
    EXPECT_EQ(title(DiagCheckID::UpdateHost, Endpoints::production()), QStringLiteral("velk.ai release check"));
    EXPECT_EQ(blurb(DiagCheckID::UpdateHost, Endpoints::production()),
              QStringLiteral("GET https://velk.ai/downloads/latest.json vs running Diags version/build"));
    EXPECT_EQ(blurb(DiagCheckID::OpenaiHTTP, Endpoints::production()),
              QStringLiteral("GET https://api.openai.com/v1/models"));
    // Just the end and the start of this text are compared; the part of the path between them is
    // left open.
    EXPECT_TRUE(blurb(DiagCheckID::KeysEnv, Endpoints::production()).endsWith(QStringLiteral("/VELK/.env")));
    EXPECT_TRUE(blurb(DiagCheckID::KeysEnv, Endpoints::production())
                    .startsWith(QStringLiteral("OPENAI_API_KEY / OPENROUTER_API_KEY in ~/")));
}

TEST(DiagResultTest, EqualityDistinguishesZeroLatencyFromNone)
{
    const DiagResult a{DiagCheckID::Database, DiagStatus::Pass, QStringLiteral("ok"), QString(), 0};
    DiagResult b = a;
    EXPECT_EQ(a, b);
    // A measured latency of 0 ms is a real value and must differ from having none, so the two
    // results are no longer equal.
    b.latencyMs.reset();
    EXPECT_NE(a, b);
    DiagResult c = b;
    // Two results that both lack a latency are equal.
    EXPECT_EQ(b, c);
    EXPECT_EQ(a.id(), QStringLiteral("database"));
    // A check that has not run is Idle and has no latency, which keeps it apart from one that
    // finished in 0 ms.
    EXPECT_EQ(DiagResult::notRun(DiagCheckID::KeysEnv),
              (DiagResult{DiagCheckID::KeysEnv, DiagStatus::Idle, QStringLiteral("Not run"), QString(), std::nullopt}));
}
