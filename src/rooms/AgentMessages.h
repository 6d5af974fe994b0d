#pragma once

#include "rtc/Room.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

// The data-channel messages between a room probe and the voice agent: one
// JSON object with a string "type" per packet, both ways.
namespace velk::DiagLiveKitClient {

// A received packet that decoded: a JSON object with a string "type".
struct AgentMessage {
    QString type;
    QJsonObject object;
};

// Decodes one received payload; none for anything else (not UTF-8, not JSON,
// not an object, an empty object, no string "type"), which is dropped
// without trace.
std::optional<AgentMessage> decodeAgentMessage(const QByteArray &payload);

// {"type":"text_message","text":text}, compact.
QByteArray encodeTextMessage(const QString &text);

// The error text of an "agent_error": its "message" trimmed, or "Voice agent error".
QString agentErrorText(const QJsonObject &message);

// A stored "text_message_ack" as the text message probe reads it.
struct TextAck {
    bool truncated = false;
    qint64 charsIn = 0;
    qint64 charsOut = 0;

    static TextAck read(const QJsonObject &ack);
};

// A stored "avatar_ready" as the avatar probe reads it. The token is only
// tested for emptiness, never written anywhere.
struct AvatarReady {
    QString mode;  // lower-cased
    QString url;   // trimmed
    QString token; // trimmed

    static AvatarReady read(const QJsonObject &ready);
};

// What the text message probe keeps of the agent's messages.
struct TextMessageState {
    // The types of all decoded messages in arrival order. A flood is kept
    // bounded: at most kMaxTypes are kept (each cut to kMaxTypeChars), the
    // rest only counted.
    static constexpr int kMaxTypes = 200;
    static constexpr int kMaxTypeChars = 64;

    std::optional<QString> speech;
    std::optional<QString> error;
    bool speaking = false;
    bool agentReady = false;
    QStringList types;
    qint64 typesDropped = 0;
    std::optional<QJsonObject> textAck;
    bool sawTextAckType = false;

    void apply(const AgentMessage &message);
    // Forgets the answers to the short message; the type list and the flags
    // of readiness and of any acknowledgement stay.
    void resetAnswers();
    // The seen types joined with ",", with "…+N" when some were only counted.
    QString typesText() const;
};

// What the avatar probe keeps of the agent's messages.
struct PersonAvatarState {
    std::optional<QJsonObject> avatarReady;
    std::optional<QString> agentError;

    void apply(const AgentMessage &message);
};

// Feeds a state from a room's received data packets, from any participant
// and on any topic, for as long as both live.
template<typename State>
class AgentMessageObserver : public QObject {
public:
    explicit AgentMessageObserver(rtc::Room *room)
    {
        QObject::connect(room, &rtc::Room::dataReceived, this, [this](const rtc::DataPacket &packet) {
            if (const auto message = decodeAgentMessage(packet.payload))
                m_state.apply(*message);
        });
    }

    State &state() { return m_state; }
    const State &state() const { return m_state; }

private:
    State m_state;
};

using TextMessageObserver = AgentMessageObserver<TextMessageState>;
using PersonAvatarObserver = AgentMessageObserver<PersonAvatarState>;

} // namespace velk::DiagLiveKitClient
