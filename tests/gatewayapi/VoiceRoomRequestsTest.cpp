// The voice-room requests as they go out, and the readers of their replies.
#include "gatewayapi/VoiceRoomRequests.h"

#include <QJsonObject>
#include <QList>

#include <gtest/gtest.h>

using namespace velk;

namespace {

TEST(VoiceRoomRequests, SessionStartBodyCarriesOnlyWhatTheCallerAsksFor)
{
    using voiceRooms::VoiceSessionStart;
    // The caller names the room, the model and the instructions, and the voice "alloy" is filled
    // in without being asked for. Comparing whole objects makes a surplus member fail as well as a
    // missing one.
    const QJsonObject basic{{QStringLiteral("room_name"), QStringLiteral("r")},
                            {QStringLiteral("model"), QStringLiteral("gpt-realtime")},
                            {QStringLiteral("voice"), QStringLiteral("alloy")},
                            {QStringLiteral("instructions"), QStringLiteral("i")}};
    EXPECT_EQ(voiceRooms::voiceSessionBody({QStringLiteral("r"), QStringLiteral("gpt-realtime"), QStringLiteral("i")}),
              basic);

    // An empty "sent" means that the body must have no backend_model member at all.
    struct Case {
        QString model;
        std::optional<QString> backend;
        std::optional<QString> sent;
    };
    // A backend model goes out only along with a fitting main model. The comparison ignores case,
    // so GPT-RUSK-1 fits, but it is no substring search, so my-gpt-rusk does not. The backend name
    // is trimmed first, and one made of white space alone counts as not given.
    const QList<Case> cases = {
        {QStringLiteral("gpt-rusk-1"), QStringLiteral(" gpt-5.6-mirel\n"), QStringLiteral("gpt-5.6-mirel")},
        {QStringLiteral("GPT-RUSK-1"), QStringLiteral("gpt-5.6-mirel"), QStringLiteral("gpt-5.6-mirel")},
        {QStringLiteral("gpt-rusk-1"), QStringLiteral(" \t\r\n"), std::nullopt},
        {QStringLiteral("gpt-rusk-1"), std::nullopt, std::nullopt},
        {QStringLiteral("gpt-realtime"), QStringLiteral("gpt-5.6-mirel"), std::nullopt},
        {QStringLiteral("my-gpt-rusk"), QStringLiteral("gpt-5.6-mirel"), std::nullopt},
    };
    for (const Case &c : cases) {
        VoiceSessionStart start{QStringLiteral("r"), c.model, QStringLiteral("i")};
        start.conversational = true;
        start.backendModel = c.backend;
        const QJsonObject body = voiceRooms::voiceSessionBody(start);
        EXPECT_EQ(body.value(QLatin1StringView("interaction_mode")).toString(), QStringLiteral("continuous"));
        for (const char *key : {"user_language", "assistant_language", "transcription_language"})
            EXPECT_EQ(body.value(QLatin1StringView(key)).toString(), QStringLiteral("en"));
        // Four basic members, the interaction mode and three languages make 8, and backend_model
        // makes 9. The count is what catches a backend_model sent where none is expected.
        EXPECT_EQ(body.size(), c.sent ? 9 : 8) << c.model.toStdString();
        if (c.sent) {
            EXPECT_EQ(body.value(QLatin1StringView("backend_model")).toString(), *c.sent);
        }
    }

    // Without the conversational flag the avatar adds its three members to the basic body and
    // nothing else, so neither the interaction mode nor the languages may appear.
    VoiceSessionStart avatar{QStringLiteral("r"), QStringLiteral("gpt-realtime"), QStringLiteral("i")};
    avatar.avatar = VoiceSessionStart::Avatar{QStringLiteral("liveavatar"), true, QStringLiteral("av-1")};
    QJsonObject expected = basic;
    expected.insert(QStringLiteral("avatar_mode"), QStringLiteral("liveavatar"));
    expected.insert(QStringLiteral("avatar_sandbox"), true);
    expected.insert(QStringLiteral("avatar_id"), QStringLiteral("av-1"));
    EXPECT_EQ(voiceRooms::voiceSessionBody(avatar), expected);
}

TEST(VoiceRoomRequests, RequestsUseThePathsAsPlainTextAndTheOwnTimeout)
{
    // The requests are only built and never sent, so nothing has to listen on this port.
    const QString base = QStringLiteral("http://127.0.0.1:1");
    const HttpRequest del = voiceRooms::deleteRoom(base, QStringLiteral("diags-AB"));
    EXPECT_EQ(del.method, QByteArray("DELETE"));
    EXPECT_EQ(del.url, QStringLiteral("http://127.0.0.1:1/voice/rooms/diags-AB"));
    EXPECT_TRUE(del.body.isEmpty());
    // Each of the five builders has to set the 8 s itself, so a new builder belongs in this list.
    for (const HttpRequest &r :
         {voiceRooms::listRooms(base), voiceRooms::createRoom(base, QStringLiteral("x")), del,
          voiceRooms::issueToken(base, QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z")),
          voiceRooms::startVoiceSession(base, {QStringLiteral("x"), QStringLiteral("m"), QStringLiteral("i")})})
        EXPECT_EQ(r.timeout, std::chrono::milliseconds(8000));
}

TEST(VoiceRoomRequests, TokenReaderAcceptsOnlyA200WithAToken)
{
    struct Case {
        int status;
        const char *body;
        // Three outcomes share this field: a URL, an empty string for a token that came without a
        // usable URL, and none.
        std::optional<QString> url; // none: no token read
    };
    // A URL of the wrong type is dropped and the token kept, while an empty or null token voids
    // the reply. The status counts before the body: the 500 carries a perfectly good token and
    // still yields none.
    const QList<Case> cases = {
        {200, R"({"token":"t","url":"ws://h"})", QStringLiteral("ws://h")},
        {200, R"({"token":"t","url":7})", QString()},
        {200, R"({"token":"t"})", QString()},
        {200, R"({"token":""})", std::nullopt},
        {200, R"({"token":null})", std::nullopt},
        {200, R"(nonsense)", std::nullopt},
        {500, R"({"token":"t","url":"ws://h"})", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto issued = voiceRooms::readIssuedToken(c.status, QByteArray(c.body));
        // Stopping here on a mismatch keeps the dereference of c.url below valid, since it is
        // reached only when both sides hold a value.
        ASSERT_EQ(issued.has_value(), c.url.has_value()) << c.body;
        if (issued) {
            EXPECT_EQ(issued->token, QStringLiteral("t"));
            EXPECT_EQ(issued->url, *c.url);
        }
    }
    // A detail is returned only when it is a JSON string; a list, or a body that is not JSON,
    // gives none.
    EXPECT_EQ(voiceRooms::readReplyDetail(R"({"detail":"exists"})"), QStringLiteral("exists"));
    EXPECT_EQ(voiceRooms::readReplyDetail(R"({"detail":["x"]})"), std::nullopt);
    EXPECT_EQ(voiceRooms::readReplyDetail("exists"), std::nullopt);
}

} // namespace
