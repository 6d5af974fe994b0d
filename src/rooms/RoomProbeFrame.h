#pragma once

#include "RoomParking.h"
#include "common/Async.h"
#include "common/Cancellation.h"
#include "common/Endpoints.h"
#include "rtc/Room.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

// What every room probe shares: the names of its room and participant, the
// connect options, the bounded connect and disconnect, the hand-over of a
// finished room to the parking, the time bounds and their scaling, and the
// reading of a gateway error body.
namespace velk::DiagLiveKitClient {

using namespace std::chrono_literals;

// The time bounds of the room probes, as the checks give them. Tests shrink
// every bound and pause by one factor; texts keep naming the nominal bound.
struct RoomProbeTimings {
    double scale = 1.0;

    std::chrono::milliseconds scaled(std::chrono::milliseconds nominal) const;
};

inline constexpr std::chrono::milliseconds kConnectBound = 8s;
inline constexpr std::chrono::milliseconds kDisconnectBound = 1s;
inline constexpr std::chrono::milliseconds kPollInterval = 200ms;
inline constexpr std::chrono::milliseconds kAgentWait = 15s;

// What a round trip needs besides its arguments. The parking and the owner of
// unawaited work belong to the runner; a probe still running when they are
// gone releases its room at once and skips the queued delete.
struct RoomProbeSetup {
    std::shared_ptr<rtc::RoomFactory> rooms;
    QPointer<RoomParking> parking;
    QPointer<DetachedWork> detached;
    Endpoints endpoints = Endpoints::production();
    RoomProbeTimings timings;
};

// A probe's room name and participant: the prefix followed by the first 8
// (room) and 6 (identity) upper-case characters of two fresh UUIDs.
struct RoomNames {
    QString room;
    QString identity;
    QString participantName;

    static RoomNames fresh(const QString &prefix, const QString &participantName);
};

// The connect options of every room probe; the media statistics probe also
// subscribes to remote tracks and publishes its microphone.
rtc::ConnectOptions connectOptions(bool withMedia = false);

// ".disconnected", ".connecting", ".reconnecting", ".connected", ".disconnecting".
QString stateText(rtc::ConnectionState state);

// A bound of a room operation: what its texts say and how long it really waits.
struct Bound {
    double seconds = 0;
    std::chrono::milliseconds wait{0};

    static Bound of(std::chrono::milliseconds nominal, const RoomProbeTimings &timings);
};

// A room operation that outlived its bound. The text names the connect, the
// only bounded operation whose failure a user sees.
class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(double seconds);
    double seconds() const { return m_seconds; }

private:
    double m_seconds;
};

// Runs started work (started with a token of `cancelWork`) within the bound:
// hands on its completion or error, or throws TimeoutError at the bound.
// Late work is only asked to cancel and left to finish by itself.
QCoro::Task<void> raceTimeout(QCoro::Task<void> work, CancelSource cancelWork, Bound bound);

// How a bounded connect ended.
struct ConnectOutcome {
    bool ok = false;
    bool timedOut = false;
    // The room client's error text or the timeout's; empty on success.
    QString error;
};

// Connects within the 8 s bound. Never throws.
QCoro::Task<ConnectOutcome> connectBounded(rtc::Room *room, QString url, QString token, rtc::ConnectOptions options,
                                           RoomProbeTimings timings);

// Leaves the room within 1 s; returns the whole milliseconds it took. Never throws.
QCoro::Task<qint64> disconnectBounded(rtc::Room *room, RoomProbeTimings timings);

// "Create room: " and the "detail" text of a gateway error body, when that is
// a non-empty string member of a JSON object.
std::optional<QString> httpDetail(const QByteArray &body);

// Whole milliseconds since the timer started.
qint64 elapsedMs(const QElapsedTimer &timer);

// Sleeps one poll interval.
QCoro::Task<void> pollPause(RoomProbeTimings timings);
// Sleeps the given nominal time, scaled.
QCoro::Task<void> pause(std::chrono::milliseconds nominal, RoomProbeTimings timings);

// The one room of a room task. Whatever way the task ends, the room goes to
// the parking (or, with no parking left, is released at once).
class ParkedRoom {
public:
    ParkedRoom(std::unique_ptr<rtc::Room> room, QPointer<RoomParking> parking);
    ~ParkedRoom();
    ParkedRoom(const ParkedRoom &) = delete;
    ParkedRoom &operator=(const ParkedRoom &) = delete;

    rtc::Room *get() const { return m_room.get(); }
    rtc::Room *operator->() const { return m_room.get(); }

private:
    std::unique_ptr<rtc::Room> m_room;
    QPointer<RoomParking> m_parking;
};

// What a room task hands back to its round trip.
struct RoomTaskResult {
    bool ok = false;
    QString detail;
    // One entry of the probe's log; may hold several lines.
    QString roomLog;
};

} // namespace velk::DiagLiveKitClient
