/*
 * Runs one room on the shared core client. connect sends the request, waits for its callback and
 * has adopt turn the result into a Session, which owns the core handles; from then on room events
 * update the participants, publications and connection state. Callbacks can outlive the room, so
 * they hold shared state or a link that the destructor clears instead of relying on the room
 * itself. Leaving hands the Session to the leave callback, which keeps its handles until the core
 * has answered.
 */
#include "CoreRoom.h"

#include "CoreClient.h"
#include "CoreConversions.h"
#include "GeneratedMicrophone.h"
#include "OwnedHandle.h"
#include "TrackStatisticsSampler.h"
#include "common/Async.h"

#include <QPointer>

#include <algorithm>
#include <map>

namespace velk::rtc {

namespace {

proto::IceTransportType transportTypeOf(IceTransportPolicy policy)
{
    switch (policy) {
    case IceTransportPolicy::All: return proto::TRANSPORT_ALL;
    case IceTransportPolicy::NoHost: return proto::TRANSPORT_NOHOST;
    // The core has no "none": relay only, with no relay servers, gathers nothing either.
    case IceTransportPolicy::Relay:
    case IceTransportPolicy::None: return proto::TRANSPORT_RELAY;
    }
    // Reached only by a value that is none of the enumerators; the switch has no default, so
    // compilers can warn when a policy is added.
    return proto::TRANSPORT_ALL;
}

proto::FfiRequest connectRequest(const QString &url, const QString &token, const ConnectOptions &options,
                                 quint64 asyncId)
{
    proto::FfiRequest request;
    proto::ConnectRequest *connect = request.mutable_connect();
    connect->set_url(url.toStdString());
    connect->set_token(token.toStdString());
    connect->set_request_async_id(asyncId);
    proto::RoomOptions *room = connect->mutable_options();
    room->set_auto_subscribe(options.autoSubscribe);
    // Negative settings become 0 before the cast; -1 would otherwise turn into 4294967295 retries.
    // The timeout below is clamped for the same reason.
    room->set_join_retries(uint32_t(std::max(0, options.reconnectAttempts)));
    room->set_connect_timeout_ms(uint64_t(std::max<qint64>(0, options.socketConnectTimeout.count())));
    proto::RtcConfig *rtc = room->mutable_rtc_config();
    rtc->set_ice_transport_type(transportTypeOf(options.iceTransportPolicy));
    for (const IceServer &server : options.iceServers) {
        proto::IceServer *s = rtc->add_ice_servers();
        for (const QString &u : server.urls)
            s->add_urls(u.toStdString());
        // Username and password are set only if given, so the core sees an absent field rather
        // than an empty one.
        if (!server.username.isEmpty())
            s->set_username(server.username.toStdString());
        if (!server.credential.isEmpty())
            s->set_password(server.credential.toStdString());
    }
    return request;
}

// A request whose callback a coroutine waits for.
struct PendingCall {
    // Shared by the coroutine and the handler, so it lasts as long as either needs it. The event
    // is a copy, because the handler's reference is good only while the handler runs.
    Trigger done;
    proto::FfiEvent event;
};

// Asks the core to leave the room; `onLeft` runs once it has. False when the
// request failed (`onLeft` is then dropped without running).
bool requestLeave(quint64 roomHandle, CoreClient::Handler onLeft)
{
    CoreClient &client = CoreClient::instance();
    const quint64 asyncId = client.nextAsyncId();
    // Registered before the request goes out, then moved to the id the core answers with. If the
    // request fails, forget destroys the handler together with whatever it captured, which is how
    // a session held by it is released.
    client.expect(asyncId, std::move(onLeft));
    proto::FfiRequest request;
    request.mutable_disconnect()->set_room_handle(roomHandle);
    request.mutable_disconnect()->set_request_async_id(asyncId);
    request.mutable_disconnect()->set_reason(proto::CLIENT_INITIATED);
    auto response = client.request(request);
    if (std::holds_alternative<QString>(response)) {
        client.forget(asyncId);
        return false;
    }
    client.rekey(asyncId, std::get<proto::FfiResponse>(response).disconnect().async_id());
    return true;
}

} // namespace

// Everything a connected room owns in the core. Members are released in
// reverse order: tracks and publications first, the room handle last.
struct CoreRoom::Session {
    // The sampler's predicate captures this Session's address, so a Session must stay where it was
    // created; it is held through smart pointers and never moved itself.
    Session(quint64 generation, std::chrono::milliseconds statisticsInterval,
            TrackStatisticsSampler::Sink statisticsSink)
        : generation(generation),
          statistics(
              statisticsInterval, [this](TrackId track) { return hasTrack(track); }, std::move(statisticsSink))
    {
    }
    // The sink is removed before the members, and with them the room handle, are released. Doing
    // so again after detach is harmless, since erasing a missing entry does nothing.
    ~Session()
    {
        if (room)
            CoreClient::instance().detachRoom(room.id());
    }
    // Cuts the session off from its CoreRoom while the handles stay owned, because the leave
    // callback may keep the session alive after the room is gone. The microphone's and the
    // sampler's callbacks capture the room's plain pointer, so both are detached along with the
    // event sink.
    void detach()
    {
        if (room)
            CoreClient::instance().detachRoom(room.id());
        microphone.detach();
        statistics.detach();
    }

    // Compared by the event sink before it forwards an event, so a sink made for one session
    // cannot feed another.
    const quint64 generation;
    OwnedHandle room;
    OwnedHandle localParticipant;

    struct Remote {
        OwnedHandle participant;
        std::map<QString, OwnedHandle> publications;
    };
    // Keyed by participant identity; the publications inside are keyed by their sid. Erasing a
    // participant releases its publication handles too.
    std::map<QString, Remote> remotes;

    struct RemoteTrack {
        OwnedHandle handle;
        QString identity;
        QString sid;
    };
    // Keyed by the track's handle id, which is also the TrackId given to the rest of the program.
    std::map<TrackId, RemoteTrack> remoteTracks;

    GeneratedMicrophone microphone;
    // Declared last and therefore destroyed first: its predicate reads the microphone and
    // remoteTracks, which have to exist as long as it does.
    TrackStatisticsSampler statistics;

    bool hasTrack(TrackId track) const { return microphone.owns(track) || remoteTracks.count(track); }

    // Sampling ends while the track's handle is still held; erasing the entry then releases it.
    // The erase invalidates iterators to that entry, so a loop over remoteTracks must stop after
    // this call or collect its ids beforehand.
    void forgetTrack(TrackId track)
    {
        statistics.forget(track);
        remoteTracks.erase(track);
    }
};

// Shared by connect, its callback, disconnect and the destructor. Once abandoned is set, a
// callback that still arrives gives the new room back to the core instead of storing it.
struct CoreRoom::ConnectWait {
    Trigger done;
    proto::ConnectCallback callback;
    QString abandonedBecause;
    bool abandoned = false;
};

CoreRoom::CoreRoom(Settings settings, QObject *parent)
    : Room(parent), m_settings(std::move(settings)), m_link(std::make_shared<Link>())
{
    m_link->room = this;
}

// The link is cleared first, so a room event that still finds the sink is ignored. A connect under
// way is marked abandoned, and a live session is left without waiting, as a destructor cannot
// suspend.
CoreRoom::~CoreRoom()
{
    m_link->room = nullptr;
    if (m_connectWait)
        m_connectWait->abandoned = true;
    if (m_session)
        leaveInBackground(std::move(m_session));
}

QCoro::Task<void> CoreRoom::connect(QString url, QString token, ConnectOptions options, CancelToken cancel)
{
    if (m_connectStarted)
        throw RoomError(QStringLiteral("This room was connected before; use a fresh room"));
    // Set before the library is loaded, so a failed or cancelled attempt uses the room up as well.
    m_connectStarted = true;
    CoreClient &client = CoreClient::instance();
    if (std::optional<QString> error = client.start(m_settings.library))
        throw RoomError(*error);
    cancel.throwIfCancelled();

    setConnectionState(ConnectionState::Connecting);
    auto wait = std::make_shared<ConnectWait>();
    m_connectWait = wait;
    const quint64 asyncId = client.nextAsyncId();
    // Captures the wait state and not the room, since the answer may come after the room was
    // destroyed. An abandoned connect that succeeded still joined a room, which releaseUnclaimed
    // leaves again.
    client.expect(asyncId, [wait](const proto::FfiEvent &event) {
        if (wait->abandoned) {
            CoreClient::instance().releaseUnclaimed(event);
            return;
        }
        wait->callback = event.connect();
        wait->done.fire();
    });

    const proto::FfiRequest request = connectRequest(url, token, options, asyncId);
    auto response = client.request(request);
    if (auto *error = std::get_if<QString>(&response)) {
        client.forget(asyncId);
        m_connectWait.reset();
        setConnectionState(ConnectionState::Disconnected);
        throw RoomError(*error);
    }
    const proto::FfiResponse &answer = std::get<proto::FfiResponse>(response);
    if (!answer.has_connect()) {
        client.forget(asyncId);
        m_connectWait.reset();
        setConnectionState(ConnectionState::Disconnected);
        throw RoomError(QStringLiteral("Room client answered the connect with something else"));
    }
    // Done before the first suspension: callbacks are queued to the GUI thread, so none can be
    // routed between the response and this line.
    client.rekey(asyncId, answer.connect().async_id());

    QPointer<CoreRoom> self(this);
    enum { Done, Cancelled };
    WaitAny waitAny;
    waitAny.onTrigger(&wait->done, Done).onCancel(cancel, Cancelled);
    const int outcome = co_await waitAny;
    // From here on members may be touched only if the room still exists. If the callback had
    // already stored its result, nobody else will release that room, so the result is wrapped in
    // an event again and given back; if it had not, the abandoned flag makes the callback do it.
    if (!self) {
        // Released while the answer was on its way: nobody will use it.
        if (outcome == Done && wait->callback.has_result()) {
            proto::FfiEvent event;
            *event.mutable_connect() = wait->callback;
            CoreClient::instance().releaseUnclaimed(event);
        }
        co_return;
    }
    m_connectWait.reset();
    if (outcome == Cancelled || wait->abandoned) {
        // After a cancel the handler stays registered; this flag tells it to leave the room should
        // the connect still complete. If disconnect gave the connect up, the flag is already set
        // and the reason it stored is thrown.
        wait->abandoned = true;
        setConnectionState(ConnectionState::Disconnected);
        if (outcome == Cancelled)
            throw CancelledError();
        throw RoomError(wait->abandonedBecause);
    }
    const proto::ConnectCallback &callback = wait->callback;
    if (!callback.has_result()) {
        setConnectionState(ConnectionState::Disconnected);
        throw RoomError(callback.has_error() ? text(callback.error()) : QStringLiteral("Room connect failed"));
    }
    // adopt sets m_session, which startMicrophone uses without a check, so the order matters.
    adopt(callback.result());
    if (options.microphoneEnabled)
        startMicrophone();
}

// Takes ownership of every handle in the result before anything is announced. The session and its
// event sink are in place first, then come the name, the participants and the Connected state, and
// only then is the core asked to start sending events, so no event meets a half-built room.
void CoreRoom::adopt(const proto::ConnectCallback_Result &result)
{
    auto session = std::make_unique<Session>(++m_generation, m_settings.statisticsInterval,
                                             [this](const TrackStatistics &update) { emit statisticsUpdated(update); });
    session->room = OwnedHandle(result.room().handle().id());
    session->localParticipant = OwnedHandle(result.local_participant().handle().id());
    QList<RemoteParticipant> present;
    for (const auto &p : result.participants()) {
        const proto::ParticipantInfo &info = p.participant().info();
        RemoteParticipant participant{text(info.identity()), text(info.name()), text(info.sid()), {}};
        Session::Remote &remote = session->remotes[participant.identity];
        remote.participant = OwnedHandle(p.participant().handle().id());
        for (const auto &publication : p.publications()) {
            remote.publications[text(publication.info().sid())] = OwnedHandle(publication.handle().id());
            participant.publications.append(publicationOf(publication.info()));
        }
        present.append(participant);
    }
    // Read before the move, which leaves the local pointer null.
    const quint64 roomHandle = session->room.id();
    m_session = std::move(session);

    std::weak_ptr<Link> link = m_link;
    const quint64 generation = m_generation;
    // The sink holds a weak link, so it neither keeps the room alive nor reaches a destroyed one.
    // It also makes sure that m_session exists, which onRoomEvent relies on.
    CoreClient::instance().attachRoom(roomHandle, [link, generation](const proto::RoomEvent &event) {
        auto l = link.lock();
        if (l && l->room && l->room->m_session && l->room->m_session->generation == generation)
            l->room->onRoomEvent(event);
    });
    setRoomName(text(result.room().info().name()));
    for (const RemoteParticipant &participant : present)
        addRemoteParticipant(participant);
    setConnectionState(ConnectionState::Connected);

    // The core holds the room's events back until we are ready for them.
    proto::FfiRequest ready;
    ready.mutable_ready_for_room_event()->set_room_handle(roomHandle);
    const auto answer = CoreClient::instance().request(ready);
    // A failure here is logged and the room stays Connected; connect does not throw for it.
    if (const auto *error = std::get_if<QString>(&answer))
        qCWarning(lcRtc).noquote() << "room events not started:" << *error;
}

QCoro::Task<void> CoreRoom::disconnect()
{
    if (m_connectWait) {
        // A connect still on its way is given up; its room is left when it comes.
        m_connectWait->abandoned = true;
        // The flag and the reason are in place before the trigger fires, so the waiting connect
        // finds them when it resumes and throws this text. No session exists at that stage, so the
        // code below only sets the state and returns.
        m_connectWait->abandonedBecause = QStringLiteral("Room was disconnected before the connect completed");
        m_connectWait->done.fire();
        m_connectWait.reset();
    }
    if (!m_session) {
        setConnectionState(ConnectionState::Disconnected);
        co_return;
    }
    setConnectionState(ConnectionState::Disconnecting);
    // m_session is null from here on, so publishData refuses new data and the event sink ignores
    // what is still queued.
    std::shared_ptr<Session> session(std::move(m_session));
    session->detach();

    auto call = std::make_shared<PendingCall>();
    const quint64 roomHandle = session->room.id();
    // The session's handles are dropped once the core has left the room.
    CoreClient::Handler onLeft = [call, session](const proto::FfiEvent &event) {
        call->event = event;
        call->done.fire();
    };
    // The handler is now the only owner of the session. Its handles are released when the handler
    // is destroyed, after it ran or when requestLeave forgets it. The room's id was read before
    // this for that reason.
    session.reset();
    QPointer<CoreRoom> self(this);
    // If the request fails there is no callback to wait for, and the local state is cleared right
    // away.
    if (requestLeave(roomHandle, std::move(onLeft)))
        co_await waitFired(&call->done);
    // The room may have been destroyed during the wait, and the calls below use its members.
    if (!self)
        co_return;
    removeAllRemoteParticipants();
    removeAllLocalPublications();
    setConnectionState(ConnectionState::Disconnected);
}

// The same handover as in disconnect, but nobody waits: the empty handler exists only to hold the
// session until the core has left the room. If the client is not running, the session is released
// on return.
void CoreRoom::leaveInBackground(std::unique_ptr<Session> owned)
{
    std::shared_ptr<Session> session(std::move(owned));
    session->detach();
    if (!CoreClient::instance().isRunning())
        return;
    const quint64 roomHandle = session->room.id();
    CoreClient::Handler onLeft = [session](const proto::FfiEvent &) {};
    session.reset();
    requestLeave(roomHandle, std::move(onLeft));
}

QCoro::Task<void> CoreRoom::publishData(QByteArray payload, QString topic)
{
    // Data is refused while reconnecting too, not only before connect and after disconnect.
    if (!m_session || connectionState() != ConnectionState::Connected)
        throw RoomError(QStringLiteral("Room is not connected"));
    CoreClient &client = CoreClient::instance();
    // The bytes stay ours until the core has answered.
    auto bytes = std::make_shared<QByteArray>(std::move(payload));
    const quint64 asyncId = client.nextAsyncId();
    auto call = std::make_shared<PendingCall>();
    // The request carries just the address of the bytes, so the handler holds them until the
    // callback has come, even if the caller drops its task or the room goes away.
    client.expect(asyncId, [call, bytes](const proto::FfiEvent &event) {
        call->event = event;
        call->done.fire();
    });
    proto::FfiRequest request;
    proto::PublishDataRequest *publish = request.mutable_publish_data();
    publish->set_local_participant_handle(m_session->localParticipant.id());
    publish->set_data_ptr(reinterpret_cast<quintptr>(bytes->constData()));
    publish->set_data_len(uint64_t(bytes->size()));
    publish->set_reliable(true);
    if (!topic.isEmpty())
        publish->set_topic(topic.toStdString());
    publish->set_request_async_id(asyncId);
    auto response = client.request(request);
    if (auto *error = std::get_if<QString>(&response)) {
        client.forget(asyncId);
        throw RoomError(*error);
    }
    client.rekey(asyncId, std::get<proto::FfiResponse>(response).publish_data().async_id());
    // Only the shared call is used after the wait, never the room, so no check for a destroyed
    // room is needed.
    co_await waitFired(&call->done);
    const proto::PublishDataCallback &done = call->event.publish_data();
    // An error field that is present but empty counts as success.
    if (done.has_error() && !done.error().empty())
        throw RoomError(text(done.error()));
}

// Applies one event to the session's handles and to the room's lists. It needs a live m_session,
// which the sink set up in adopt checks. Handles are put into an owner before a case can break
// off, so an event that is not used still releases what it brought.
void CoreRoom::onRoomEvent(const proto::RoomEvent &event)
{
    Session &session = *m_session;
    switch (event.message_case()) {
    case proto::RoomEvent::kParticipantConnected: {
        const proto::OwnedParticipant &owned = event.participant_connected().info();
        const proto::ParticipantInfo &info = owned.info();
        RemoteParticipant participant{text(info.identity()), text(info.name()), text(info.sid()), {}};
        // Creates the entry, or reuses the one this identity already has; the assignment below
        // then replaces its participant handle.
        Session::Remote &remote = session.remotes[participant.identity];
        remote.participant = OwnedHandle(owned.handle().id());
        addRemoteParticipant(participant);
        break;
    }
    case proto::RoomEvent::kParticipantDisconnected: {
        const QString identity = text(event.participant_disconnected().participant_identity());
        // The ids are collected first because forgetTrack erases from the map being walked: with
        // tracks 5 and 9 from this participant, both are noted and then removed one after the
        // other.
        std::vector<TrackId> gone;
        for (const auto &[track, remote] : session.remoteTracks) {
            if (remote.identity == identity)
                gone.push_back(track);
        }
        for (TrackId track : gone)
            session.forgetTrack(track);
        session.remotes.erase(identity);
        removeRemoteParticipant(identity);
        break;
    }
    case proto::RoomEvent::kTrackPublished: {
        const QString identity = text(event.track_published().participant_identity());
        const proto::OwnedTrackPublication &owned = event.track_published().publication();
        // Owned before the lookup, so a publication from an unknown participant is released by the
        // break.
        OwnedHandle handle(owned.handle().id());
        auto remote = session.remotes.find(identity);
        if (remote == session.remotes.end())
            break;
        remote->second.publications[text(owned.info().sid())] = std::move(handle);
        setRemotePublication(identity, publicationOf(owned.info()));
        break;
    }
    case proto::RoomEvent::kTrackUnpublished: {
        const QString identity = text(event.track_unpublished().participant_identity());
        const QString sid = text(event.track_unpublished().publication_sid());
        for (auto it = session.remoteTracks.begin(); it != session.remoteTracks.end(); ++it) {
            if (it->second.identity == identity && it->second.sid == sid) {
                session.forgetTrack(it->first);
                // The entry was just erased, so the iterator must not be advanced.
                break;
            }
        }
        auto remote = session.remotes.find(identity);
        if (remote != session.remotes.end())
            remote->second.publications.erase(sid);
        removeRemotePublication(identity, sid);
        break;
    }
    case proto::RoomEvent::kTrackSubscribed: {
        const QString identity = text(event.track_subscribed().participant_identity());
        const proto::OwnedTrack &owned = event.track_subscribed().track();
        OwnedHandle handle(owned.handle().id());
        const QString sid = text(owned.info().sid());
        if (!remotePublication(identity, sid))
            break;
        // The id is read before the handle moves into the map, since it serves as the key and is
        // passed on below.
        const TrackId track = handle.id();
        session.remoteTracks[track] = Session::RemoteTrack{std::move(handle), identity, sid};
        subscribeRemote(identity, sid, track);
        break;
    }
    case proto::RoomEvent::kTrackUnsubscribed: {
        const QString identity = text(event.track_unsubscribed().participant_identity());
        const QString sid = text(event.track_unsubscribed().track_sid());
        for (auto it = session.remoteTracks.begin(); it != session.remoteTracks.end(); ++it) {
            if (it->second.identity == identity && it->second.sid == sid) {
                // The core frees a remote track's handle when it unsubscribes it.
                it->second.handle.forget();
                session.forgetTrack(it->first);
                break;
            }
        }
        // The publication stays listed without a track: unsubscribing ends the media, while
        // kTrackUnpublished removes the entry.
        if (std::optional<TrackPublication> publication = remotePublication(identity, sid)) {
            publication->track.reset();
            setRemotePublication(identity, *publication);
        }
        break;
    }
    case proto::RoomEvent::kConnectionStateChanged:
        switch (event.connection_state_changed().state()) {
        case proto::CONN_CONNECTED: setConnectionState(ConnectionState::Connected); break;
        case proto::CONN_RECONNECTING: setConnectionState(ConnectionState::Reconnecting); break;
        case proto::CONN_DISCONNECTED: setConnectionState(ConnectionState::Disconnected); break;
        }
        break;
    case proto::RoomEvent::kDisconnected:
        // Only the feeding stops. The session and its handles stay until disconnect or the
        // destructor releases them.
        session.microphone.stopFeeding();
        setConnectionState(ConnectionState::Disconnected);
        break;
    case proto::RoomEvent::kDataPacketReceived: {
        const proto::DataPacketReceived &packet = event.data_packet_received();
        if (!packet.has_user())
            break;
        const proto::OwnedBuffer &buffer = packet.user().data();
        OwnedHandle handle(buffer.handle().id());
        const uint64_t length = buffer.data().data_len();
        // Checked before the address is used. Length 0 with address 0 passes as an empty packet,
        // while length 12 with address 0 is dropped, as is anything above the configured limit.
        if (length > uint64_t(m_settings.maxReceivedPacketBytes) || (length > 0 && buffer.data().data_ptr() == 0)) {
            qCWarning(lcRtc) << "dropped a received data packet of" << length << "bytes";
            break;
        }
        DataPacket received;
        // This constructor copies the bytes, so the core's buffer can be released before the
        // signal goes out and receivers keep a payload of their own.
        received.payload = QByteArray(reinterpret_cast<const char *>(quintptr(buffer.data().data_ptr())),
                                      qsizetype(length));
        received.senderIdentity = text(packet.participant_identity());
        received.topic = text(packet.user().topic());
        handle.reset();
        emit dataReceived(received);
        break;
    }
    default: break;
    }
}

void CoreRoom::startMicrophone()
{
    Session &session = *m_session;
    // If the microphone does not start, nothing is published and the room stays connected without
    // it.
    if (!session.microphone.start())
        return;
    session.microphone.publish(session.localParticipant.id(),
                               [this](const TrackPublication &publication) { publishLocal(publication); });
}

// Without a session the call does nothing; the choice is not remembered for a later connect.
void CoreRoom::setStatisticsEnabled(TrackId track, bool enabled)
{
    if (m_session)
        m_session->statistics.setEnabled(track, enabled);
}

std::unique_ptr<Room> CoreRoomFactory::createRoom()
{
    // Each room gets its own copy of the settings. As a room connects only once, another attempt
    // takes another call here.
    return std::make_unique<CoreRoom>(m_settings);
}

} // namespace velk::rtc
