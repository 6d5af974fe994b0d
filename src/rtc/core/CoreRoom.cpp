#include "CoreRoom.h"

#include "CoreClient.h"
#include "OwnedHandle.h"
#include "common/Async.h"
#include "rtc/BitRateMeter.h"
#include "rtc/ToneGenerator.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <map>

namespace velk::rtc {

namespace {

constexpr int maxFramesInFlight = 50;
constexpr int maxFramesPerTick = 5;
constexpr auto microphoneTrackName = "microphone";

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

TrackKind kindOf(proto::TrackKind kind)
{
    switch (kind) {
    case proto::KIND_AUDIO: return TrackKind::Audio;
    case proto::KIND_VIDEO: return TrackKind::Video;
    default: return TrackKind::Unknown;
    }
}

proto::IceTransportType transportTypeOf(IceTransportPolicy policy)
{
    switch (policy) {
    case IceTransportPolicy::All: return proto::TRANSPORT_ALL;
    case IceTransportPolicy::NoHost: return proto::TRANSPORT_NOHOST;
    // The core has no "none": relay only, with no relay servers, gathers nothing either.
    case IceTransportPolicy::Relay:
    case IceTransportPolicy::None: return proto::TRANSPORT_RELAY;
    }
    return proto::TRANSPORT_ALL;
}

TrackPublication publicationOf(const proto::TrackPublicationInfo &info)
{
    return TrackPublication{text(info.sid()), text(info.name()), kindOf(info.kind()), std::nullopt};
}

// A request whose callback a coroutine waits for.
struct PendingCall {
    Trigger done;
    proto::FfiEvent event;
};

} // namespace

// Everything a connected room owns in the core. Members are released in
// reverse order: tracks and publications first, the room handle last.
struct CoreRoom::Session {
    explicit Session(quint64 generation) : generation(generation) {}
    ~Session()
    {
        if (room)
            CoreClient::instance().detachRoom(room.id());
    }
    void detach()
    {
        if (room)
            CoreClient::instance().detachRoom(room.id());
        micTimer.reset();
        statsTimer.reset();
    }

    const quint64 generation;
    OwnedHandle room;
    OwnedHandle localParticipant;

    struct Remote {
        OwnedHandle participant;
        std::map<QString, OwnedHandle> publications;
    };
    std::map<QString, Remote> remotes;

    struct RemoteTrack {
        OwnedHandle handle;
        QString identity;
        QString sid;
    };
    std::map<TrackId, RemoteTrack> remoteTracks;

    OwnedHandle micSource;
    OwnedHandle micTrack;
    OwnedHandle micPublication;
    ToneGenerator tone;
    QElapsedTimer micClock;
    qint64 micFramesSent = 0;
    std::shared_ptr<int> framesInFlight = std::make_shared<int>(0);
    std::unique_ptr<QTimer> micTimer;

    struct Stats {
        BitRateMeter meter;
        bool inFlight = false;
    };
    std::map<TrackId, Stats> stats;
    std::unique_ptr<QTimer> statsTimer;

    std::optional<quint64> trackHandle(TrackId track) const
    {
        if (micTrack && micTrack.id() == track)
            return track;
        if (remoteTracks.count(track))
            return track;
        return std::nullopt;
    }

    void forgetTrack(TrackId track)
    {
        stats.erase(track);
        remoteTracks.erase(track);
    }
};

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
    m_connectStarted = true;
    CoreClient &client = CoreClient::instance();
    if (std::optional<QString> error = client.start(m_settings.library))
        throw RoomError(*error);
    cancel.throwIfCancelled();

    setConnectionState(ConnectionState::Connecting);
    auto wait = std::make_shared<ConnectWait>();
    m_connectWait = wait;
    const quint64 asyncId = client.nextAsyncId();
    client.expect(asyncId, [wait](const proto::FfiEvent &event) {
        if (wait->abandoned) {
            CoreClient::instance().releaseUnclaimed(event);
            return;
        }
        wait->callback = event.connect();
        wait->done.fire();
    });

    proto::FfiRequest request;
    proto::ConnectRequest *connect = request.mutable_connect();
    connect->set_url(url.toStdString());
    connect->set_token(token.toStdString());
    connect->set_request_async_id(asyncId);
    proto::RoomOptions *room = connect->mutable_options();
    room->set_auto_subscribe(options.autoSubscribe);
    room->set_join_retries(uint32_t(std::max(0, options.reconnectAttempts)));
    room->set_connect_timeout_ms(uint64_t(std::max<qint64>(0, options.socketConnectTimeout.count())));
    proto::RtcConfig *rtc = room->mutable_rtc_config();
    rtc->set_ice_transport_type(transportTypeOf(options.iceTransportPolicy));
    for (const IceServer &server : options.iceServers) {
        proto::IceServer *s = rtc->add_ice_servers();
        for (const QString &u : server.urls)
            s->add_urls(u.toStdString());
        if (!server.username.isEmpty())
            s->set_username(server.username.toStdString());
        if (!server.credential.isEmpty())
            s->set_password(server.credential.toStdString());
    }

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
    client.rekey(asyncId, answer.connect().async_id());

    QPointer<CoreRoom> self(this);
    enum { Done, Cancelled };
    WaitAny waitAny;
    waitAny.onTrigger(&wait->done, Done).onCancel(cancel, Cancelled);
    const int outcome = co_await waitAny;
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
    adopt(callback.result());
    if (options.microphoneEnabled)
        startMicrophone();
}

void CoreRoom::adopt(const proto::ConnectCallback_Result &result)
{
    auto session = std::make_unique<Session>(++m_generation);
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
    const quint64 roomHandle = session->room.id();
    m_session = std::move(session);

    std::weak_ptr<Link> link = m_link;
    const quint64 generation = m_generation;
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
    if (const auto *error = std::get_if<QString>(&answer))
        qCWarning(lcRtc).noquote() << "room events not started:" << *error;
}

QCoro::Task<void> CoreRoom::disconnect()
{
    if (m_connectWait) {
        // A connect still on its way is given up; its room is left when it comes.
        m_connectWait->abandoned = true;
        m_connectWait->abandonedBecause = QStringLiteral("Room was disconnected before the connect completed");
        m_connectWait->done.fire();
        m_connectWait.reset();
    }
    if (!m_session) {
        setConnectionState(ConnectionState::Disconnected);
        co_return;
    }
    setConnectionState(ConnectionState::Disconnecting);
    std::shared_ptr<Session> session(std::move(m_session));
    session->detach();

    CoreClient &client = CoreClient::instance();
    const quint64 asyncId = client.nextAsyncId();
    auto call = std::make_shared<PendingCall>();
    // The session's handles are dropped once the core has left the room.
    client.expect(asyncId, [call, session](const proto::FfiEvent &event) {
        call->event = event;
        call->done.fire();
    });
    proto::FfiRequest request;
    request.mutable_disconnect()->set_room_handle(session->room.id());
    request.mutable_disconnect()->set_request_async_id(asyncId);
    request.mutable_disconnect()->set_reason(proto::CLIENT_INITIATED);
    session.reset();
    QPointer<CoreRoom> self(this);
    auto response = client.request(request);
    if (std::holds_alternative<QString>(response)) {
        client.forget(asyncId);
    } else {
        client.rekey(asyncId, std::get<proto::FfiResponse>(response).disconnect().async_id());
        co_await waitFired(&call->done);
    }
    if (!self)
        co_return;
    removeAllRemoteParticipants();
    removeAllLocalPublications();
    setConnectionState(ConnectionState::Disconnected);
}

void CoreRoom::leaveInBackground(std::unique_ptr<Session> owned)
{
    std::shared_ptr<Session> session(std::move(owned));
    session->detach();
    CoreClient &client = CoreClient::instance();
    if (!client.isRunning())
        return;
    const quint64 asyncId = client.nextAsyncId();
    client.expect(asyncId, [session](const proto::FfiEvent &) {});
    proto::FfiRequest request;
    request.mutable_disconnect()->set_room_handle(session->room.id());
    request.mutable_disconnect()->set_request_async_id(asyncId);
    request.mutable_disconnect()->set_reason(proto::CLIENT_INITIATED);
    session.reset();
    auto response = client.request(request);
    if (std::holds_alternative<QString>(response))
        client.forget(asyncId);
    else
        client.rekey(asyncId, std::get<proto::FfiResponse>(response).disconnect().async_id());
}

QCoro::Task<void> CoreRoom::publishData(QByteArray payload, QString topic)
{
    if (!m_session || connectionState() != ConnectionState::Connected)
        throw RoomError(QStringLiteral("Room is not connected"));
    CoreClient &client = CoreClient::instance();
    // The bytes stay ours until the core has answered.
    auto bytes = std::make_shared<QByteArray>(std::move(payload));
    const quint64 asyncId = client.nextAsyncId();
    auto call = std::make_shared<PendingCall>();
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
    co_await waitFired(&call->done);
    const proto::PublishDataCallback &done = call->event.publish_data();
    if (done.has_error() && !done.error().empty())
        throw RoomError(text(done.error()));
}

void CoreRoom::onRoomEvent(const proto::RoomEvent &event)
{
    Session &session = *m_session;
    switch (event.message_case()) {
    case proto::RoomEvent::kParticipantConnected: {
        const proto::OwnedParticipant &owned = event.participant_connected().info();
        const proto::ParticipantInfo &info = owned.info();
        RemoteParticipant participant{text(info.identity()), text(info.name()), text(info.sid()), {}};
        Session::Remote &remote = session.remotes[participant.identity];
        remote.participant = OwnedHandle(owned.handle().id());
        addRemoteParticipant(participant);
        break;
    }
    case proto::RoomEvent::kParticipantDisconnected: {
        const QString identity = text(event.participant_disconnected().participant_identity());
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
        session.micTimer.reset();
        setConnectionState(ConnectionState::Disconnected);
        break;
    case proto::RoomEvent::kDataPacketReceived: {
        const proto::DataPacketReceived &packet = event.data_packet_received();
        if (!packet.has_user())
            break;
        const proto::OwnedBuffer &buffer = packet.user().data();
        OwnedHandle handle(buffer.handle().id());
        const uint64_t length = buffer.data().data_len();
        if (length > uint64_t(m_settings.maxReceivedPacketBytes) || (length > 0 && buffer.data().data_ptr() == 0)) {
            qCWarning(lcRtc) << "dropped a received data packet of" << length << "bytes";
            break;
        }
        DataPacket received;
        received.payload = QByteArray(reinterpret_cast<const char *>(quintptr(buffer.data().data_ptr())), qsizetype(length));
        received.senderIdentity = text(packet.participant_identity());
        received.topic = text(packet.user().topic());
        handle.reset();
        emit dataReceived(received);
        break;
    }
    default:
        break;
    }
}

void CoreRoom::startMicrophone()
{
    Session &session = *m_session;
    CoreClient &client = CoreClient::instance();

    proto::FfiRequest newSource;
    proto::NewAudioSourceRequest *source = newSource.mutable_new_audio_source();
    source->set_type(proto::AUDIO_SOURCE_NATIVE);
    source->mutable_options()->set_echo_cancellation(false);
    source->mutable_options()->set_noise_suppression(false);
    source->mutable_options()->set_auto_gain_control(false);
    source->set_sample_rate(ToneGenerator::sampleRate);
    source->set_num_channels(ToneGenerator::channels);
    source->set_queue_size_ms(1000);
    auto sourceAnswer = client.request(newSource);
    if (auto *error = std::get_if<QString>(&sourceAnswer)) {
        qCWarning(lcRtc).noquote() << "microphone source not created:" << *error;
        return;
    }
    session.micSource = OwnedHandle(std::get<proto::FfiResponse>(sourceAnswer).new_audio_source().source().handle().id());

    proto::FfiRequest newTrack;
    newTrack.mutable_create_audio_track()->set_name(microphoneTrackName);
    newTrack.mutable_create_audio_track()->set_source_handle(session.micSource.id());
    auto trackAnswer = client.request(newTrack);
    if (auto *error = std::get_if<QString>(&trackAnswer)) {
        qCWarning(lcRtc).noquote() << "microphone track not created:" << *error;
        return;
    }
    session.micTrack = OwnedHandle(std::get<proto::FfiResponse>(trackAnswer).create_audio_track().track().handle().id());

    session.micClock.start();
    session.micTimer = std::make_unique<QTimer>();
    session.micTimer->setTimerType(Qt::PreciseTimer);
    session.micTimer->setInterval(10);
    QObject::connect(session.micTimer.get(), &QTimer::timeout, this, [this] { feedMicrophone(); });
    session.micTimer->start();
    feedMicrophone();

    const quint64 asyncId = client.nextAsyncId();
    std::weak_ptr<Link> link = m_link;
    const quint64 generation = session.generation;
    const TrackId track = session.micTrack.id();
    client.expect(asyncId, [link, generation, track](const proto::FfiEvent &event) {
        const proto::PublishTrackCallback &done = event.publish_track();
        auto l = link.lock();
        const bool current = l && l->room && l->room->m_session && l->room->m_session->generation == generation;
        if (!done.has_publication()) {
            qCWarning(lcRtc).noquote() << "microphone not published:" << text(done.error());
            return;
        }
        OwnedHandle publication(done.publication().handle().id());
        if (!current)
            return;
        TrackPublication published = publicationOf(done.publication().info());
        published.track = track;
        l->room->m_session->micPublication = std::move(publication);
        l->room->publishLocal(published);
    });
    proto::FfiRequest publish;
    proto::PublishTrackRequest *request = publish.mutable_publish_track();
    request->set_local_participant_handle(session.localParticipant.id());
    request->set_track_handle(session.micTrack.id());
    request->mutable_options()->set_source(proto::SOURCE_MICROPHONE);
    request->mutable_options()->set_dtx(false);
    request->set_request_async_id(asyncId);
    auto answer = client.request(publish);
    if (auto *error = std::get_if<QString>(&answer)) {
        client.forget(asyncId);
        qCWarning(lcRtc).noquote() << "microphone not published:" << *error;
        return;
    }
    client.rekey(asyncId, std::get<proto::FfiResponse>(answer).publish_track().async_id());
}

void CoreRoom::feedMicrophone()
{
    if (!m_session || !m_session->micSource)
        return;
    Session &session = *m_session;
    CoreClient &client = CoreClient::instance();
    const qint64 due = session.micClock.elapsed() / 10 + 1;
    if (due - session.micFramesSent > 20)
        session.micFramesSent = due - 1; // far behind (a stalled loop): skip ahead, never burst
    for (int i = 0; i < maxFramesPerTick && session.micFramesSent < due; ++i) {
        if (*session.framesInFlight >= maxFramesInFlight)
            return;
        auto frame = std::make_shared<std::vector<int16_t>>(session.tone.nextFrame());
        const quint64 asyncId = client.nextAsyncId();
        std::shared_ptr<int> inFlight = session.framesInFlight;
        // The samples stay ours until the core has answered for them.
        client.expect(asyncId, [frame, inFlight](const proto::FfiEvent &) { --*inFlight; });
        proto::FfiRequest request;
        proto::CaptureAudioFrameRequest *capture = request.mutable_capture_audio_frame();
        capture->set_source_handle(session.micSource.id());
        capture->set_request_async_id(asyncId);
        proto::AudioFrameBufferInfo *buffer = capture->mutable_buffer();
        buffer->set_data_ptr(reinterpret_cast<quintptr>(frame->data()));
        buffer->set_num_channels(ToneGenerator::channels);
        buffer->set_sample_rate(ToneGenerator::sampleRate);
        buffer->set_samples_per_channel(ToneGenerator::samplesPerFrame);
        auto answer = client.request(request);
        if (std::holds_alternative<QString>(answer)) {
            client.forget(asyncId);
            return;
        }
        client.rekey(asyncId, std::get<proto::FfiResponse>(answer).capture_audio_frame().async_id());
        ++*inFlight;
        ++session.micFramesSent;
    }
}

void CoreRoom::setStatisticsEnabled(TrackId track, bool enabled)
{
    if (!m_session)
        return;
    Session &session = *m_session;
    if (!enabled) {
        session.stats.erase(track);
        if (session.stats.empty())
            session.statsTimer.reset();
        return;
    }
    if (!session.trackHandle(track) || session.stats.count(track))
        return;
    session.stats[track];
    if (!session.statsTimer) {
        session.statsTimer = std::make_unique<QTimer>();
        session.statsTimer->setInterval(m_settings.statisticsInterval);
        QObject::connect(session.statsTimer.get(), &QTimer::timeout, this, [this] {
            if (!m_session)
                return;
            std::vector<TrackId> tracks;
            for (const auto &entry : m_session->stats)
                tracks.push_back(entry.first);
            for (TrackId t : tracks)
                requestStatistics(t);
        });
        session.statsTimer->start();
    }
    requestStatistics(track);
}

void CoreRoom::requestStatistics(TrackId track)
{
    Session &session = *m_session;
    auto stats = session.stats.find(track);
    if (stats == session.stats.end() || stats->second.inFlight)
        return;
    const std::optional<quint64> handle = session.trackHandle(track);
    if (!handle) {
        session.stats.erase(stats);
        return;
    }
    CoreClient &client = CoreClient::instance();
    const quint64 asyncId = client.nextAsyncId();
    std::weak_ptr<Link> link = m_link;
    const quint64 generation = session.generation;
    client.expect(asyncId, [link, generation, track](const proto::FfiEvent &event) {
        auto l = link.lock();
        if (l && l->room && l->room->m_session && l->room->m_session->generation == generation)
            l->room->onStatistics(track, event.get_stats());
    });
    proto::FfiRequest request;
    request.mutable_get_stats()->set_track_handle(*handle);
    request.mutable_get_stats()->set_request_async_id(asyncId);
    auto answer = client.request(request);
    if (std::holds_alternative<QString>(answer)) {
        client.forget(asyncId);
        return;
    }
    client.rekey(asyncId, std::get<proto::FfiResponse>(answer).get_stats().async_id());
    stats->second.inFlight = true;
}

void CoreRoom::onStatistics(TrackId track, const proto::GetStatsCallback &callback)
{
    auto stats = m_session->stats.find(track);
    if (stats == m_session->stats.end())
        return;
    stats->second.inFlight = false;
    if (callback.has_error() && !callback.error().empty()) {
        qCDebug(lcRtc).noquote() << "track statistics failed:" << text(callback.error());
        return;
    }
    QList<BitRateMeter::Count> counts;
    int outbound = 0;
    for (const proto::RtcStats &s : callback.stats()) {
        if (s.has_outbound_rtp()) {
            counts.insert(outbound++, {QStringLiteral("out:") + text(s.outbound_rtp().rtc().id()),
                                       s.outbound_rtp().sent().bytes_sent()});
        } else if (s.has_inbound_rtp()) {
            counts.append({QStringLiteral("in:") + text(s.inbound_rtp().rtc().id()),
                           s.inbound_rtp().inbound().bytes_received()});
        }
    }
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    const QList<quint64> rates = stats->second.meter.update(counts, clock.elapsed());
    TrackStatistics update;
    update.track = track;
    update.outboundBitRates = rates.mid(0, outbound);
    update.inboundBitRates = rates.mid(outbound);
    emit statisticsUpdated(update);
}

std::unique_ptr<Room> CoreRoomFactory::createRoom()
{
    return std::make_unique<CoreRoom>(m_settings);
}

} // namespace velk::rtc
