#pragma once

#include "RoomTypes.h"
#include "common/Cancellation.h"

#include <QCoroTask>
#include <QMap>
#include <QMutex>
#include <QObject>

#include <memory>
#include <optional>
#include <stdexcept>

namespace velk::rtc {

// A failed room operation; what() is the room client's own error text.
class RoomError : public std::runtime_error {
public:
    explicit RoomError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// One room on the SFU, as the room probes use it: created unconnected,
// connected once, disconnected, released.
//
// Threads: the object lives on the GUI thread; its coroutines run there and
// its signals are emitted there (the real client marshals the client core's
// callbacks to the GUI thread first). The state readers below may be called
// from any thread: the state behind them is kept under one lock and changed
// only through the protected setters, which emit the matching signal after
// the change. A fake for tests subclasses Room and scripts its coroutines
// and setters. (connect and disconnect hide QObject's statics of the same
// names: inside a subclass, write QObject::connect.)
class Room : public QObject {
    Q_OBJECT
public:
    explicit Room(QObject *parent = nullptr);
    ~Room() override;

    // Connects; returns once the room is joined. Throws RoomError with the
    // client's error text on failure, CancelledError when `cancel` fires first
    // (a connect that completes later is then left and released by itself).
    virtual QCoro::Task<void> connect(QString url, QString token, ConnectOptions options, CancelToken cancel = {}) = 0;
    // Leaves the room; returns once it has been left. Never throws.
    virtual QCoro::Task<void> disconnect() = 0;
    // Publishes a reliable data packet to every other participant; returns once
    // sent. Throws RoomError on failure.
    virtual QCoro::Task<void> publishData(QByteArray payload, QString topic = {}) = 0;
    // Switches the periodic statistics of one track on or off; updates arrive
    // as statisticsUpdated. Unknown tracks are ignored.
    virtual void setStatisticsEnabled(TrackId track, bool enabled) = 0;

    ConnectionState connectionState() const;
    // The room's name once connected.
    std::optional<QString> name() const;
    // Everyone else in the room, by identity.
    QMap<QString, RemoteParticipant> remoteParticipants() const;
    // The local participant's audio publications (the microphone, when enabled).
    QList<TrackPublication> localAudioPublications() const;

signals:
    void connectionStateChanged(velk::rtc::ConnectionState state);
    void participantConnected(const QString &identity);
    void participantDisconnected(const QString &identity);
    void dataReceived(const velk::rtc::DataPacket &packet);
    void localTrackPublished(const velk::rtc::TrackPublication &publication);
    void remoteTrackSubscribed(const QString &participantIdentity, const velk::rtc::TrackPublication &publication);
    void statisticsUpdated(const velk::rtc::TrackStatistics &statistics);

protected:
    // For implementations (fakes included), on the GUI thread.
    void setConnectionState(ConnectionState state);
    void setRoomName(std::optional<QString> name);
    // Adds or replaces a participant.
    void addRemoteParticipant(const RemoteParticipant &participant);
    void removeRemoteParticipant(const QString &identity);
    void removeAllRemoteParticipants();
    // Adds or replaces (by sid) a publication of a remote participant; false when the participant is unknown.
    bool setRemotePublication(const QString &identity, const TrackPublication &publication);
    // Finds a remote participant's publication by sid.
    std::optional<TrackPublication> remotePublication(const QString &identity, const QString &sid) const;
    void removeRemotePublication(const QString &identity, const QString &sid);
    // Adds or replaces (by sid) a local publication and emits localTrackPublished.
    void publishLocal(const TrackPublication &publication);
    void removeAllLocalPublications();
    // Sets the publication's track and emits remoteTrackSubscribed; false when
    // the participant or publication is unknown.
    bool subscribeRemote(const QString &identity, const QString &sid, TrackId track);

private:
    mutable QMutex m_lock;
    ConnectionState m_state = ConnectionState::Disconnected;
    std::optional<QString> m_name;
    QMap<QString, RemoteParticipant> m_remotes;
    QList<TrackPublication> m_local;
};

// Makes fresh, unconnected rooms; the probes get one so tests can hand them fakes.
class RoomFactory {
public:
    virtual ~RoomFactory() = default;
    virtual std::unique_ptr<Room> createRoom() = 0;
};

} // namespace velk::rtc
