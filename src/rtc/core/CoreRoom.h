#pragma once

#include "CoreLibrary.h"
#include "rtc/Room.h"

#include <chrono>
#include <memory>

namespace livekit::proto {
class ConnectCallback_Result;
class RoomEvent;
} // namespace livekit::proto

namespace velk::rtc {

struct CoreRoomSettings {
    CoreLibraryPaths library = CoreLibraryPaths::defaults();
    // How often switched-on track statistics are sampled.
    std::chrono::milliseconds statisticsInterval{1000};
    // Received data packets larger than this are dropped.
    qsizetype maxReceivedPacketBytes = 1024 * 1024;
};

// A room joined through the SFU vendor's client core. Every handle the core
// gives the room is owned here and dropped once; a room released while
// connected leaves the SFU by itself.
class CoreRoom final : public Room {
    Q_OBJECT
public:
    using Settings = CoreRoomSettings;

    explicit CoreRoom(Settings settings = {}, QObject *parent = nullptr);
    ~CoreRoom() override;

    QCoro::Task<void> connect(QString url, QString token, ConnectOptions options, CancelToken cancel = {}) override;
    QCoro::Task<void> disconnect() override;
    QCoro::Task<void> publishData(QByteArray payload, QString topic = {}) override;
    void setStatisticsEnabled(TrackId track, bool enabled) override;

private:
    struct Session;
    struct ConnectWait;
    struct Link {
        CoreRoom *room = nullptr;
    };

    void adopt(const livekit::proto::ConnectCallback_Result &result);
    void onRoomEvent(const livekit::proto::RoomEvent &event);
    void startMicrophone();
    static void leaveInBackground(std::unique_ptr<Session> session);

    Settings m_settings;
    std::shared_ptr<Link> m_link;
    std::unique_ptr<Session> m_session;
    std::shared_ptr<ConnectWait> m_connectWait;
    bool m_connectStarted = false;
    quint64 m_generation = 0;
};

// Makes CoreRoom objects.
class CoreRoomFactory final : public RoomFactory {
public:
    explicit CoreRoomFactory(CoreRoom::Settings settings = {}) : m_settings(std::move(settings)) {}
    std::unique_ptr<Room> createRoom() override;

private:
    CoreRoom::Settings m_settings;
};

} // namespace velk::rtc
