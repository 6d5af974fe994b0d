/*
 * Supplies the steps that room probes build on: fresh names, connect options, scaled bounds,
 * pauses and the hand-over of a used room. Connect and disconnect both run through raceTimeout,
 * which turns a missed deadline into a TimeoutError; their wrappers catch it, so a probe gets an
 * outcome or a duration instead. Work that misses its bound keeps running, which is why a room
 * goes to the parking rather than being destroyed when its task ends.
 */
#include "RoomProbeFrame.h"

#include "gatewayapi/VoiceRoomRequests.h"

namespace velk::DiagLiveKitClient {

namespace {

QString describe(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

std::chrono::milliseconds RoomProbeTimings::scaled(std::chrono::milliseconds nominal) const
{
    // Rounds to the nearest millisecond and never goes below zero: 200 ms at a scale of 0.01 waits
    // 2 ms, and at 0.001 it rounds to no wait at all.
    return std::chrono::milliseconds(qMax<qint64>(0, qRound64(double(nominal.count()) * scale)));
}

RoomNames RoomNames::fresh(const QString &prefix, const QString &participantName)
{
    return RoomNames{prefix + voiceRooms::uuidPrefix(8), prefix + voiceRooms::uuidPrefix(6), participantName};
}

rtc::ConnectOptions connectOptions(bool withMedia)
{
    rtc::ConnectOptions options;
    options.autoSubscribe = withMedia;
    options.microphoneEnabled = withMedia;
    return options;
}

QString stateText(rtc::ConnectionState state)
{
    // There is no default label, so compilers that check enum switches can point out a state added
    // later. The return after the switch covers values outside the list.
    switch (state) {
    case rtc::ConnectionState::Disconnected: return QStringLiteral(".disconnected");
    case rtc::ConnectionState::Connecting: return QStringLiteral(".connecting");
    case rtc::ConnectionState::Reconnecting: return QStringLiteral(".reconnecting");
    case rtc::ConnectionState::Connected: return QStringLiteral(".connected");
    case rtc::ConnectionState::Disconnecting: return QStringLiteral(".disconnecting");
    }
    return QStringLiteral(".unknown");
}

Bound Bound::of(std::chrono::milliseconds nominal, const RoomProbeTimings &timings)
{
    // The two values differ on purpose once a scale is set: the 8 s connect bound at 0.01 waits 80
    // ms but still reports 8 seconds.
    return Bound{double(nominal.count()) / 1000.0, timings.scaled(nominal)};
}

TimeoutError::TimeoutError(double seconds)
    : std::runtime_error(QStringLiteral("Room.connect timed out after %1s").arg(qint64(seconds)).toStdString()),
      m_seconds(seconds)
{
}

QCoro::Task<void> raceTimeout(QCoro::Task<void> work, CancelSource cancelWork, Bound bound)
{
    bool timedOut = false;
    try {
        // Only a missed deadline is translated; an error thrown by the work itself passes through
        // to the caller unchanged.
        co_await withDeadline(std::move(work), bound.wait, std::move(cancelWork), LateWork::LeaveRunning);
    } catch (const DeadlineExceeded &) {
        timedOut = true;
    }
    if (timedOut)
        throw TimeoutError(bound.seconds);
}

QCoro::Task<ConnectOutcome> connectBounded(rtc::Room *room, QString url, QString token, rtc::ConnectOptions options,
                                           RoomProbeTimings timings)
{
    // The connect takes its token from the same source that raceTimeout receives. With a separate
    // source, the deadline could not ask this connect to stop.
    CancelSource cancel;
    QCoro::Task<void> connecting = room->connect(std::move(url), std::move(token), std::move(options), cancel.token());
    ConnectOutcome outcome;
    try {
        co_await raceTimeout(std::move(connecting), cancel, Bound::of(kConnectBound, timings));
        outcome.ok = true;
    } catch (const TimeoutError &e) {
        // This handler has to come before the one for std::exception, from which TimeoutError
        // derives; otherwise timedOut would never be set.
        outcome.timedOut = true;
        outcome.error = describe(e);
    } catch (const std::exception &e) {
        outcome.error = describe(e);
    } catch (...) {
        outcome.error = QStringLiteral("Room.connect failed");
    }
    co_return outcome;
}

QCoro::Task<qint64> disconnectBounded(rtc::Room *room, RoomProbeTimings timings)
{
    QElapsedTimer clock;
    clock.start();
    try {
        // The disconnect takes no token, so the fresh source is tied to nothing and a late leave
        // simply goes on after the bound.
        co_await raceTimeout(room->disconnect(), CancelSource(), Bound::of(kDisconnectBound, timings));
    } catch (...) {
        // A slow or failed leave is not reported; only its time is.
    }
    co_return elapsedMs(clock);
}

std::optional<QString> httpDetail(const QByteArray &body)
{
    const std::optional<QString> detail = voiceRooms::readReplyDetail(body);
    // An empty detail counts as none, so the caller falls back to the HTTP status instead of
    // showing a bare prefix.
    if (!detail || detail->isEmpty())
        return std::nullopt;
    return QStringLiteral("Create room: ") + *detail;
}

qint64 elapsedMs(const QElapsedTimer &timer)
{
    return timer.elapsed();
}

QCoro::Task<void> pollPause(RoomProbeTimings timings)
{
    co_await sleepUnlessCancelled(timings.scaled(kPollInterval), CancelToken());
}

QCoro::Task<void> pause(std::chrono::milliseconds nominal, RoomProbeTimings timings)
{
    co_await sleepUnlessCancelled(timings.scaled(nominal), CancelToken());
}

ParkedRoom::ParkedRoom(std::unique_ptr<rtc::Room> room, QPointer<RoomParking> parking)
    : m_room(std::move(room)), m_parking(std::move(parking))
{
}

ParkedRoom::~ParkedRoom()
{
    // The pointer turns null when the parking is destroyed. The room then stays in m_room and is
    // released with this object.
    if (m_parking)
        m_parking->park(std::move(m_room));
}

} // namespace velk::DiagLiveKitClient
