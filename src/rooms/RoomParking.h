#pragma once

#include "rtc/Room.h"

#include <QObject>

#include <chrono>
#include <deque>
#include <memory>

namespace velk {

// Keeps finished rooms alive for a while after their probe, so the room
// client's own teardown can finish before a room is released. One object,
// owned by whoever runs the probes, for the life of the app.
//
// Each park schedules one trim after the hold time: it releases the oldest
// room when the list still holds at least as many rooms as it did right after
// that park. A room therefore stays at least the hold time; when parks
// overlap it may stay until a later park's trim.
class RoomParking : public QObject {
    Q_OBJECT
public:
    explicit RoomParking(std::chrono::milliseconds hold = std::chrono::seconds(5), QObject *parent = nullptr);
    ~RoomParking() override;

    void park(std::unique_ptr<rtc::Room> room);
    int count() const { return int(m_rooms.size()); }

signals:
    void released(int remaining);

private:
    void trim(std::size_t countAfterPark);

    std::chrono::milliseconds m_hold;
    std::deque<std::unique_ptr<rtc::Room>> m_rooms;
};

} // namespace velk
