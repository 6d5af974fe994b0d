/*
 * Plays a scripted room: connecting, remote arrivals, data packets, answers and statistics all
 * follow m_script, and what the caller did is written to a record that outlives the room.
 * connect() ends by starting the script, whose delayed steps run through after() and lapse once
 * disconnect() begins a new session. Waits that hang are ended by the m_released trigger, which
 * the destructor fires.
 */
#include "FakeRoom.h"

#include "common/Async.h"

#include <QPointer>

namespace velk::test {

using rtc::ConnectionState;

FakeRoom::FakeRoom(FakeRoomScript script, std::shared_ptr<FakeRoomRecord> record)
    : m_script(std::move(script)), m_record(std::move(record)), m_released(std::make_shared<Trigger>())
{
}

FakeRoom::~FakeRoom()
{
    // Written to the shared record, so a test can still see it when the room is gone.
    m_record->destroyed = true;
    // Hanging work of this room ends now (unobserved).
    m_released->fire();
}

QCoro::Task<void> FakeRoom::connect(QString url, QString token, rtc::ConnectOptions options, CancelToken cancel)
{
    m_record->url = url;
    m_record->token = token;
    m_record->options = options;
    ++m_record->connects;
    m_options = options;
    setConnectionState(ConnectionState::Connecting);

    // Held locally because the trigger fires from the destructor: a coroutine resumed by it must
    // not touch the room's members again and returns at once.
    const std::shared_ptr<Trigger> released = m_released;
    const std::shared_ptr<FakeRoomRecord> record = m_record;
    if (m_script.connect == FakeRoomScript::Connect::Hang) {
        co_await waitFired(released.get());
        co_return;
    }
    // A delay applies to a failing connect too, so a cancel during it wins over the scripted
    // error.
    if (m_script.connectDelay.count() > 0) {
        enum { Done, Cancelled, Released };
        WaitAny wait;
        wait.onTimeout(m_script.connectDelay, Done).onCancel(cancel, Cancelled).onTrigger(released.get(), Released);
        const int outcome = co_await wait;
        if (outcome == Released)
            co_return;
        // A cancel leaves the room disconnected and is noted in the record before the exception
        // reaches the awaiting caller.
        if (outcome == Cancelled) {
            record->connectCancelled = true;
            setConnectionState(ConnectionState::Disconnected);
            throw CancelledError();
        }
    }
    if (m_script.connect == FakeRoomScript::Connect::Throw) {
        setConnectionState(ConnectionState::Disconnected);
        throw rtc::RoomError(m_script.connectError);
    }
    setRoomName(m_script.roomName);
    if (options.microphoneEnabled)
        publishLocal(rtc::TrackPublication{QStringLiteral("TR_mic"), QStringLiteral("microphone"),
                                           rtc::TrackKind::Audio, m_script.microphoneTrack});
    // The script starts after the state is set, so its events come after the connection change.
    setConnectionState(m_script.stateAfterConnect);
    startScript();
}

QCoro::Task<void> FakeRoom::disconnect()
{
    ++m_record->disconnects;
    // Actions still pending from after() carry the old number and will do nothing.
    ++m_session;
    qDeleteAll(m_statisticsTimers);
    m_statisticsTimers.clear();
    // In this case the participants and the connection state stay as they were, and the call
    // returns when the room is destroyed.
    if (m_script.disconnectHangs) {
        const std::shared_ptr<Trigger> released = m_released;
        co_await waitFired(released.get());
        co_return;
    }
    removeAllRemoteParticipants();
    setConnectionState(ConnectionState::Disconnected);
}

QCoro::Task<void> FakeRoom::publishData(QByteArray payload, QString)
{
    // A refused payload is not recorded as published.
    if (m_script.publishError)
        throw rtc::RoomError(*m_script.publishError);
    m_record->published << payload;
    if (m_script.answer) {
        const QList<QByteArray> replies = m_script.answer(payload);
        // Replies go through after(), so they arrive later than this call's own work and are
        // dropped if the room disconnects first.
        for (const QByteArray &reply : replies)
            after(m_script.answerDelay, [this, reply] { deliver(reply); });
    }
    co_return;
}

void FakeRoom::setStatisticsEnabled(rtc::TrackId track, bool enabled)
{
    if (!enabled)
        return;
    // Counted even when the script has no statistics for the track.
    ++m_record->statisticsSwitchOns[track];
    const auto it = m_script.statistics.constFind(track);
    if (it == m_script.statistics.constEnd())
        return;
    const FakeRoomScript::Statistics stats = *it;
    // The room owns the timer as its parent; the list lets disconnect() delete it sooner.
    auto *timer = new QTimer(this);
    timer->setInterval(stats.interval);
    QObject::connect(timer, &QTimer::timeout, this, [this, track, stats] {
        emit statisticsUpdated(rtc::TrackStatistics{track, stats.outbound, stats.inbound});
    });
    timer->start();
    m_statisticsTimers << timer;
}

void FakeRoom::deliver(const QByteArray &payload, const QString &sender, const QString &topic)
{
    emit dataReceived(rtc::DataPacket{payload, sender, topic});
}

// Announces the participant with its tracks removed, then subscribes those that have one, if the
// connect options ask for that. A publication without a track stays unsubscribed.
void FakeRoom::join(const rtc::RemoteParticipant &participant)
{
    // A remote track is handed out only once subscribed.
    rtc::RemoteParticipant unsubscribed = participant;
    for (rtc::TrackPublication &publication : unsubscribed.publications)
        publication.track.reset();
    addRemoteParticipant(unsubscribed);
    if (!m_options.autoSubscribe)
        return;
    for (const rtc::TrackPublication &publication : participant.publications) {
        if (publication.track)
            subscribeRemote(participant.identity, publication.sid, *publication.track);
    }
}

void FakeRoom::startScript()
{
    for (const FakeRoomScript::Arrival &arrival : std::as_const(m_script.arrivals)) {
        rtc::RemoteParticipant participant = arrival.participant;
        after(arrival.after, [this, participant] { join(participant); });
    }
    for (const FakeRoomScript::Packet &packet : std::as_const(m_script.packets))
        after(packet.after, [this, packet] { deliver(packet.payload, packet.sender, packet.topic); });
    // Emitted at once, not through after(): a count of 2 with one local publication sends two
    // further events before connect() finishes.
    for (int i = 0; i < m_script.repeatLocalTrackEvents; ++i) {
        for (const rtc::TrackPublication &publication : localAudioPublications())
            emit localTrackPublished(publication);
    }
}

// The room is the timer's context, so a destroyed room drops the action; the session check covers
// a room that disconnected but still exists.
void FakeRoom::after(std::chrono::milliseconds delay, std::function<void()> action)
{
    const int session = m_session;
    QTimer::singleShot(delay, this, [this, session, action = std::move(action)] {
        if (session == m_session)
            action();
    });
}

std::unique_ptr<rtc::Room> FakeRoomFactory::createRoom()
{
    auto record = std::make_shared<FakeRoomRecord>();
    // The factory keeps a share of the record, while the caller alone owns the room.
    m_records << record;
    return std::make_unique<FakeRoom>(m_script, record);
}

// The ids derive from the identity: "a1" gives "PA_a1" for the participant and "TR_a1" for its
// track, so distinct identities do not clash.
rtc::RemoteParticipant fakeAgent(const QString &identity, rtc::TrackId audioTrack)
{
    // The track is known to the fake; the room hands it out only when subscribed.
    rtc::RemoteParticipant participant{identity, QStringLiteral("Agent"), QStringLiteral("PA_") + identity, {}};
    participant.publications << rtc::TrackPublication{QStringLiteral("TR_") + identity, QStringLiteral("agent-voice"),
                                                      rtc::TrackKind::Audio, audioTrack};
    return participant;
}

} // namespace velk::test
