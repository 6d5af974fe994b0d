#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace velk::rtc {

// The five states of a room connection, numbered as the probes print them.
enum class ConnectionState {
    Disconnected = 0,
    Connecting = 1,
    Reconnecting = 2,
    Connected = 3,
    Disconnecting = 4,
};

// Which ICE candidates a connection may use (WebRTC's policy names and numbers).
enum class IceTransportPolicy {
    None = 0,
    Relay = 1,
    NoHost = 2,
    All = 3,
};

struct IceServer {
    QStringList urls;
    QString username;
    QString credential;
};

// What a connect passes to the room client. The defaults are the values every
// room probe connects with.
struct ConnectOptions {
    bool autoSubscribe = false;
    // Publish a microphone track (fed by a generated quiet tone) as part of the connect.
    bool microphoneEnabled = false;
    int reconnectAttempts = 1;
    std::chrono::milliseconds reconnectDelay{300};
    std::chrono::milliseconds reconnectMaxDelay{7000};
    std::chrono::milliseconds socketConnectTimeout{5000};
    std::chrono::milliseconds primaryTransportConnectTimeout{5000};
    std::chrono::milliseconds publisherTransportConnectTimeout{5000};
    QList<IceServer> iceServers;
    IceTransportPolicy iceTransportPolicy = IceTransportPolicy::All;
    bool dscpEnabled = false;
    int protocolVersion = 16;
    int clientProtocol = 1;
};

// A track as the room client identifies it: the same value for the same
// track for as long as the room object lives, never reused within a process.
using TrackId = quint64;

enum class TrackKind { Unknown, Audio, Video };

// A track publication, local or remote. `track` is empty while the track is
// not available (a remote one not subscribed).
struct TrackPublication {
    QString sid;
    QString name;
    TrackKind kind = TrackKind::Unknown;
    std::optional<TrackId> track;
};

struct RemoteParticipant {
    QString identity;
    QString name;
    QString sid;
    QList<TrackPublication> publications;

    QList<TrackPublication> audioPublications() const;
};

// One data packet received from the room.
struct DataPacket {
    QByteArray payload;
    // Identity of the sending participant; empty when the sender is unknown (the server).
    QString senderIdentity;
    QString topic;
};

// One statistics update of a track: the bit rate of each of its outbound
// and inbound RTP streams, in bits per second, since the previous update.
struct TrackStatistics {
    TrackId track = 0;
    QList<quint64> outboundBitRates;
    QList<quint64> inboundBitRates;
};

} // namespace velk::rtc

Q_DECLARE_METATYPE(velk::rtc::ConnectionState)
Q_DECLARE_METATYPE(velk::rtc::TrackPublication)
Q_DECLARE_METATYPE(velk::rtc::DataPacket)
Q_DECLARE_METATYPE(velk::rtc::TrackStatistics)
