/*
 * Holds rooms in arrival order and sets one timer per park, whose trim destroys the front room and
 * then reports how many remain.
 */
#include "RoomParking.h"

#include <QTimer>

namespace velk {

RoomParking::RoomParking(std::chrono::milliseconds hold, QObject *parent) : QObject(parent), m_hold(hold) {}

RoomParking::~RoomParking() = default;

void RoomParking::park(std::unique_ptr<rtc::Room> room)
{
    if (!room)
        return;
    m_rooms.push_back(std::move(room));
    const std::size_t countAfterPark = m_rooms.size();
    // With this object as context, a pending timer does not fire once the parking is destroyed.
    QTimer::singleShot(m_hold, this, [this, countAfterPark] { trim(countAfterPark); });
}

void RoomParking::trim(std::size_t countAfterPark)
{
    // If A and B are parked a second apart, A's trim sees 2 against 1 and drops A; B's sees 1
    // against 2 and keeps B.
    if (m_rooms.size() < countAfterPark)
        return;
    // Taken out of the list first: the room's destructor may emit signals.
    std::unique_ptr<rtc::Room> oldest = std::move(m_rooms.front());
    m_rooms.pop_front();
    oldest.reset();
    emit released(count());
}

} // namespace velk
