#pragma once

#include "rtc/Room.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velk::test {

// What a FakeRoom does, set before the probe creates it.
struct FakeRoomScript {
    enum class Connect {
        Succeed,
        Throw, // throws RoomError(connectError)
        Hang,  // never completes; not even a cancel ends it (only releasing the room)
    };
    Connect connect = Connect::Succeed;
    QString connectError = QStringLiteral("engine: signal failure: Connection refused");
    std::chrono::milliseconds connectDelay{0};
    // The state once the connect returned.
    rtc::ConnectionState stateAfterConnect = rtc::ConnectionState::Connected;
    std::optional<QString> roomName = QStringLiteral("fake-room");
    bool disconnectHangs = false;
    std::optional<QString> publishError;

    // Someone else joins this long after the connect returned.
    struct Arrival {
        std::chrono::milliseconds after{0};
        rtc::RemoteParticipant participant;
    };
    QList<Arrival> arrivals;

    // A packet that arrives this long after the connect returned.
    struct Packet {
        std::chrono::milliseconds after{0};
        QByteArray payload;
        QString sender = QStringLiteral("agent");
        QString topic;
    };
    QList<Packet> packets;
    // The other side's answers to a packet the probe publishes, delivered
    // `answerDelay` later, in order.
    std::function<QList<QByteArray>(const QByteArray &published)> answer;
    std::chrono::milliseconds answerDelay{20};

    // Statistics of a track once they are switched on: one update per
    // interval with these rates (bits per second). Tracks without an entry
    // never report.
    struct Statistics {
        QList<quint64> outbound;
        QList<quint64> inbound;
        std::chrono::milliseconds interval{50};
    };
    QMap<rtc::TrackId, Statistics> statistics;
    // The microphone's track, published with the connect when asked for.
    rtc::TrackId microphoneTrack = 1;
    // Local track events to emit once more after the connect (a room client
    // that reports one track twice).
    int repeatLocalTrackEvents = 0;
};

// What a FakeRoom saw, kept after the room itself is gone.
struct FakeRoomRecord {
    QString url;
    QString token;
    rtc::ConnectOptions options;
    int connects = 0;
    int disconnects = 0;
    bool connectCancelled = false;
    QList<QByteArray> published;
    QMap<rtc::TrackId, int> statisticsSwitchOns;
    bool destroyed = false;
};

// A room that plays a script instead of talking to an SFU. Everything happens
// on the GUI thread through timers, as the real room's queued signals do.
class FakeRoom final : public rtc::Room {
    Q_OBJECT
public:
    FakeRoom(FakeRoomScript script, std::shared_ptr<FakeRoomRecord> record);
    ~FakeRoom() override;

    QCoro::Task<void> connect(QString url, QString token, rtc::ConnectOptions options,
                              CancelToken cancel = {}) override;
    QCoro::Task<void> disconnect() override;
    QCoro::Task<void> publishData(QByteArray payload, QString topic = {}) override;
    void setStatisticsEnabled(rtc::TrackId track, bool enabled) override;

    // Delivers a packet now, as if it came from `sender`.
    void deliver(const QByteArray &payload, const QString &sender = QStringLiteral("agent"), const QString &topic = {});
    void join(const rtc::RemoteParticipant &participant);

private:
    void startScript();
    void after(std::chrono::milliseconds delay, std::function<void()> action);

    FakeRoomScript m_script;
    std::shared_ptr<FakeRoomRecord> m_record;
    std::shared_ptr<Trigger> m_released;
    rtc::ConnectOptions m_options;
    // Bumped by a disconnect: scripted events of the session before do nothing.
    int m_session = 0;
    QList<QTimer *> m_statisticsTimers;
};

// Makes FakeRooms from one script and keeps the record of each.
class FakeRoomFactory final : public rtc::RoomFactory {
public:
    explicit FakeRoomFactory(FakeRoomScript script = {}) : m_script(std::move(script)) {}

    std::unique_ptr<rtc::Room> createRoom() override;

    FakeRoomScript &script() { return m_script; }
    const QList<std::shared_ptr<FakeRoomRecord>> &records() const { return m_records; }
    std::shared_ptr<FakeRoomRecord> last() const { return m_records.isEmpty() ? nullptr : m_records.last(); }

private:
    FakeRoomScript m_script;
    QList<std::shared_ptr<FakeRoomRecord>> m_records;
};

// The participant a voice agent appears as, with one audio track.
rtc::RemoteParticipant fakeAgent(const QString &identity = QStringLiteral("agent-1"), rtc::TrackId audioTrack = 2);

} // namespace velk::test
