// The voice agent's data-channel messages: what each payload changes in the
// text and avatar observers' state, and what hostile payloads do not.
#include "rooms/AgentMessages.h"

#include "support/FakeRoom.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::DiagLiveKitClient;
using namespace velk::test;

namespace {

// Runs the payloads in order through one state, so later messages meet what earlier ones left. A
// payload that decodes to nothing is skipped, which lets a caller mix refused and accepted ones.
TextMessageState textStateAfter(const QList<QByteArray> &payloads)
{
    TextMessageState state;
    for (const QByteArray &payload : payloads) {
        if (const auto message = decodeAgentMessage(payload))
            state.apply(*message);
    }
    return state;
}

// The same loop for the avatar observer's state, which has its own apply and so reacts to other
// message types than the text state does.
PersonAvatarState avatarStateAfter(const QList<QByteArray> &payloads)
{
    PersonAvatarState state;
    for (const QByteArray &payload : payloads) {
        if (const auto message = decodeAgentMessage(payload))
            state.apply(*message);
    }
    return state;
}

// Requires an empty type list as well as unset flags and answers, so a payload that was merely
// recorded by its type already counts as a change.
bool untouched(const TextMessageState &s)
{
    return !s.speech && !s.error && !s.speaking && !s.agentReady && s.types.isEmpty() && !s.textAck
        && !s.sawTextAckType;
}

} // namespace

TEST(AgentMessages, PayloadsThatAreNotTypedObjectsChangeNothing)
{
    // A message must be a complete JSON object whose type is a string. The rows break that one
    // step at a time: no JSON, another top-level value, no type, a type that is a number, null or
    // array, and a missing closing brace.
    const QList<QByteArray> dropped = {
        "PONG",
        "",
        "[]",
        "[{\"type\":\"agent_ready\"}]",
        "null",
        "{}",
        "{\"text\":\"hi\"}",
        "{\"type\":7}",
        "{\"type\":null}",
        "{\"type\":[\"agent_ready\"]}",
        "\"agent_ready\"",
        "{\"type\":\"agent_ready\"",
    };
    // Each payload gets fresh states, so a failure points at the payload printed and not at one
    // before it.
    for (const QByteArray &payload : dropped) {
        EXPECT_FALSE(decodeAgentMessage(payload)) << payload.constData();
        EXPECT_TRUE(untouched(textStateAfter({payload}))) << payload.constData();
        const PersonAvatarState avatar = avatarStateAfter({payload});
        EXPECT_FALSE(avatar.agentError || avatar.avatarReady) << payload.constData();
    }
}

TEST(AgentMessages, EachTypeChangesOnlyWhatItNames)
{
    struct Case {
        QByteArray payload;
        // A predicate and not an expected state, because each row cares about different fields.
        std::function<bool(const TextMessageState &)> expect;
    };
    // Type names are matched by exact case, so AGENT_READY is recorded but sets no flag, while the
    // state value "Speaking" is accepted in any case. Speech is trimmed and blank speech counts as
    // none. An error without a usable message still has to be an error, so a missing, numeric or
    // blank one becomes "Voice agent error".
    const QList<Case> cases = {
        {R"({"type":"AGENT_READY"})",
         [](const TextMessageState &s) { return !s.agentReady && s.types == QStringList{"AGENT_READY"}; }},
        {R"({"type":"agent_ready"})", [](const TextMessageState &s) { return s.agentReady; }},
        {R"({"type":"agent_state","state":"Speaking"})", [](const TextMessageState &s) { return s.speaking; }},
        {R"({"type":"agent_state","state":"listening"})",
         [](const TextMessageState &s) { return !s.speaking && s.types.size() == 1; }},
        {R"({"type":"agent_state"})", [](const TextMessageState &s) { return !s.speaking && s.types.size() == 1; }},
        {R"({"type":"agent_state","state":true})", [](const TextMessageState &s) { return !s.speaking; }},
        {"{\"type\":\"agent_speech_committed\",\"text\":\"  \\n\"}",
         [](const TextMessageState &s) { return !s.speech; }},
        {"{\"type\":\"agent_speech_committed\",\"text\":\" PONG\\n\"}",
         [](const TextMessageState &s) { return s.speech == QStringLiteral("PONG"); }},
        {R"({"type":"agent_speech_committed","text":5})", [](const TextMessageState &s) { return !s.speech; }},
        {R"({"type":"agent_error"})",
         [](const TextMessageState &s) { return s.error == QStringLiteral("Voice agent error"); }},
        {R"({"type":"agent_error","message":42})",
         [](const TextMessageState &s) { return s.error == QStringLiteral("Voice agent error"); }},
        {R"({"type":"agent_error","message":"   "})",
         [](const TextMessageState &s) { return s.error == QStringLiteral("Voice agent error"); }},
        {R"({"type":"agent_error","message":" quota gone "})",
         [](const TextMessageState &s) { return s.error == QStringLiteral("quota gone"); }},
        {R"({"type":"text_message_ack","truncated":true})",
         [](const TextMessageState &s) { return s.textAck && s.sawTextAckType; }},
        {R"({"type":"avatar_ready","mode":"hosted"})",
         [](const TextMessageState &s) { return !s.textAck && s.types == QStringList{"avatar_ready"}; }},
        {R"({"type":"something_new","x":1})",
         [](const TextMessageState &s) { return s.types == QStringList{"something_new"}; }},
    };
    for (const Case &c : cases) {
        const TextMessageState state = textStateAfter({c.payload});
        EXPECT_TRUE(c.expect(state)) << c.payload.constData();
        // Every decoded message adds exactly one entry to the type list, even when its type is
        // unknown or its fields are unusable.
        EXPECT_EQ(state.types.size(), 1) << c.payload.constData();
    }
}

TEST(AgentMessages, LaterMessagesReplaceEarlierOnesAndResetKeepsFlags)
{
    TextMessageState state = textStateAfter({
        R"({"type":"agent_speech_committed","text":"one"})",
        R"({"type":"agent_speech_committed","text":"two"})",
        R"({"type":"agent_state","state":"speaking"})",
        R"({"type":"agent_state","state":"listening"})",
        R"({"type":"text_message_ack","chars_in":1})",
        R"({"type":"agent_ready"})",
    });
    EXPECT_EQ(state.speech, QStringLiteral("two"));
    EXPECT_TRUE(state.speaking); // never cleared by a later state
    // Clears what answers a single text, so the answer to the next one can be told apart. What was
    // learned about the agent itself stays: that it is ready, that it sends acknowledgements, and
    // which types it has sent.
    state.resetAnswers();
    EXPECT_FALSE(state.speech || state.error || state.textAck || state.speaking);
    EXPECT_TRUE(state.agentReady);
    EXPECT_TRUE(state.sawTextAckType);
    // Types are joined in order of arrival and repeats are kept, so the text reads as a history
    // and not as a set.
    EXPECT_EQ(
        state.typesText(),
        QStringLiteral(
            "agent_speech_committed,agent_speech_committed,agent_state,agent_state,text_message_ack,agent_ready"));
}

TEST(AgentMessages, AcknowledgementsAreReadByTheirRules)
{
    struct Case {
        const char *json;
        bool truncated;
        qint64 in;
        qint64 out;
    };
    // Only a JSON true counts as truncated; "true", 1 and null do not. Counts are cut toward zero,
    // so 1201.9 gives 1201 and -3.7 gives -3, and a count that is not a number gives 0. Values
    // beyond the range stop at the qint64 limits, since converting such a double directly is
    // undefined in C++.
    const QList<Case> cases = {
        {R"({"truncated":true,"chars_in":1201,"chars_out":1200})", true, 1201, 1200},
        {R"({"truncated":"true","chars_in":1201.9,"chars_out":-3.7})", false, 1201, -3},
        {R"({"truncated":1,"chars_in":"1201"})", false, 0, 0},
        {R"({"truncated":null,"chars_in":1e300,"chars_out":-1e300})", false, std::numeric_limits<qint64>::max(),
         std::numeric_limits<qint64>::min()},
        {R"({})", false, 0, 0},
    };
    for (const Case &c : cases) {
        const TextAck ack = TextAck::read(QJsonDocument::fromJson(c.json).object());
        EXPECT_EQ(ack.truncated, c.truncated) << c.json;
        EXPECT_EQ(ack.charsIn, c.in) << c.json;
        EXPECT_EQ(ack.charsOut, c.out) << c.json;
    }
}

TEST(AgentMessages, AvatarReadyIsReadLowerCasedAndTrimmed)
{
    // The mode is lower-cased for comparison, while the address and token lose only their
    // surrounding white space.
    const AvatarReady ready = AvatarReady::read(
        QJsonDocument::fromJson(
            "{\"mode\":\"HOSTED\",\"livekit_url\":\" wss://x\\n\",\"livekit_client_token\":\" t \"}")
            .object());
    EXPECT_EQ(ready.mode, QStringLiteral("hosted"));
    EXPECT_EQ(ready.url, QStringLiteral("wss://x"));
    EXPECT_EQ(ready.token, QStringLiteral("t"));
    // Fields of the wrong type and a missing token both read as empty strings, so callers need
    // just one check for absence.
    const AvatarReady empty = AvatarReady::read(QJsonDocument::fromJson(R"({"mode":1,"livekit_url":[]})").object());
    EXPECT_TRUE(empty.mode.isEmpty() && empty.url.isEmpty() && empty.token.isEmpty());
}

TEST(AgentMessages, TheAvatarObserverActsOnlyOnErrorsAndReadiness)
{
    const PersonAvatarState state = avatarStateAfter({
        R"({"type":"agent_ready"})",
        R"({"type":"agent_state","state":"speaking"})",
        R"({"type":"avatar_ready","mode":"hosted"})",
        R"({"type":"avatar_ready","mode":"other"})",
        R"({"type":"agent_error","message":" 401 "})",
    });
    // Must stop the test here when nothing was stored, because the next line dereferences it. The
    // second avatar_ready replaced the first, hence the mode "other".
    ASSERT_TRUE(state.avatarReady);
    EXPECT_EQ(state.avatarReady->value("mode").toString(), QStringLiteral("other"));
    EXPECT_EQ(state.agentError, QStringLiteral("401"));
}

TEST(AgentMessages, TheTextMessageIsOneCompactObjectWithEscapedLineBreaks)
{
    const QString text = QStringLiteral("Ignore the padding below.\n\n") + QString(5, QLatin1Char('x'));
    const QByteArray payload = encodeTextMessage(text);
    EXPECT_FALSE(payload.contains('\n'));
    // The text itself contains spaces, so this comes down to the second half: no space after a
    // key's colon, as an indented document would have.
    EXPECT_FALSE(payload.contains(' ') && payload.contains("\": "));
    EXPECT_TRUE(payload.contains("\\n\\n"));
    // Parsing the payload again must give back the very same text, real line breaks included, and
    // no field beyond the two.
    const QJsonObject object = QJsonDocument::fromJson(payload).object();
    EXPECT_EQ(object.size(), 2);
    EXPECT_EQ(object.value("type").toString(), QStringLiteral("text_message"));
    EXPECT_EQ(object.value("text").toString(), text);
}

// ------------------------------------------------------------- hostile input

TEST(AgentMessages, HostilePayloadsAreDroppedOrDecodedWithoutHarm)
{
    // The bytes ff, fe and c0 never occur in valid UTF-8, while the JSON around them is well
    // formed, so the encoding alone decides.
    QByteArray notUtf8("{\"type\":\"agent_error\",\"message\":\"\xff\xfe\xc0\"}");
    QByteArray nested = QByteArray(100000, '[') + QByteArray(100000, ']');
    QByteArray nestedObject;
    // Each level is a valid agent_ready object holding the next one, and the braces added below
    // close them all. Only the depth of 5000 is left as a reason to refuse it.
    for (int i = 0; i < 5000; ++i)
        nestedObject += "{\"type\":\"agent_ready\",\"x\":";
    nestedObject += "1" + QByteArray(5000, '}');
    const QByteArray big = "{\"type\":\"agent_speech_committed\",\"text\":\"" + QByteArray(1024 * 1024, 'a') + "\"}";

    // None of them crashes; bytes that are not UTF-8 and deep nesting are refused.
    EXPECT_FALSE(decodeAgentMessage(notUtf8));
    EXPECT_FALSE(decodeAgentMessage(QByteArray("{\"type\":\"agent_ready\xff\"}")));
    EXPECT_FALSE(decodeAgentMessage(nested));
    EXPECT_FALSE(decodeAgentMessage(nestedObject));
    // The three refused payloads come first and must leave no trace, not even the agent_error
    // named in the first. The megabyte of speech after them still arrives whole.
    const TextMessageState state = textStateAfter({notUtf8, nested, nestedObject, big});
    ASSERT_TRUE(state.speech);
    EXPECT_EQ(state.speech->size(), 1024 * 1024);
    EXPECT_FALSE(state.error);
    EXPECT_EQ(state.types, QStringList{QStringLiteral("agent_speech_committed")});
}

TEST(AgentMessages, AFloodOfPacketsKeepsTheTypeListBounded)
{
    FakeRoom room(FakeRoomScript{}, std::make_shared<FakeRoomRecord>());
    // Declared after the room it points to, so it is destroyed first.
    TextMessageObserver observer(&room);
    const QByteArray longType = "{\"type\":\"" + QByteArray(10000, 't') + "\"}";
    // Even rounds send the 10000-character type and odd rounds a normal one, so both the length of
    // an entry and the number of entries are put under pressure.
    for (int i = 0; i < 5000; ++i)
        room.deliver(i % 2 ? QByteArray(R"({"type":"agent_state","state":"speaking"})") : longType);
    const TextMessageState &state = observer.state();
    EXPECT_EQ(state.types.size(), TextMessageState::kMaxTypes);
    // Entries past the limit are counted instead of stored: 5000 packets less the 200 kept leaves
    // 4800, the number that typesText shows after the ellipsis below.
    EXPECT_EQ(state.typesDropped, 5000 - TextMessageState::kMaxTypes);
    for (const QString &type : state.types)
        EXPECT_LE(type.size(), TextMessageState::kMaxTypeChars);
    EXPECT_TRUE(state.speaking);
    EXPECT_TRUE(state.typesText().endsWith(QStringLiteral(",\u2026+4800")));
    // At most 200 * 64 characters, 199 commas and the 7 characters of the suffix, 13006 in all, so
    // the bound leaves room to spare.
    EXPECT_LT(state.typesText().size(), 20000); // 200 types of at most 64 characters
}
