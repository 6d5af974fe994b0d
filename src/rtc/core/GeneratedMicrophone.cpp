/*
 * Turns a generated tone into an audio track in the client core and publishes that track. start()
 * makes the source and the track and starts a 10 ms timer whose ticks run feed(); publish() sends
 * the track handle start() obtained, so it comes second. The core answers a publish later through
 * CoreClient, and that callback holds just a weak reference to m_self, so after detach() it finds
 * no microphone and stops.
 */
#include "GeneratedMicrophone.h"

#include "CoreClient.h"
#include "CoreConversions.h"

#include <QTimer>

namespace velk::rtc {

namespace {

constexpr int maxFramesInFlight = 50;
constexpr int maxFramesPerTick = 5;
constexpr auto microphoneTrackName = "microphone";

} // namespace

GeneratedMicrophone::GeneratedMicrophone() : m_self(std::make_shared<GeneratedMicrophone *>(this)) {}

GeneratedMicrophone::~GeneratedMicrophone() = default;

bool GeneratedMicrophone::start()
{
    CoreClient &client = CoreClient::instance();

    m_source = CoreAudioSource::create(ToneGenerator::sampleRate, ToneGenerator::channels, 1000);
    if (!m_source)
        return false;

    proto::FfiRequest newTrack;
    newTrack.mutable_create_audio_track()->set_name(microphoneTrackName);
    newTrack.mutable_create_audio_track()->set_source_handle(m_source->handle());
    auto trackAnswer = client.request(newTrack);
    if (auto *error = std::get_if<QString>(&trackAnswer)) {
        qCWarning(lcRtc).noquote() << "microphone track not created:" << *error;
        return false;
    }
    m_track = OwnedHandle(std::get<proto::FfiResponse>(trackAnswer).create_audio_track().track().handle().id());

    m_clock.start();
    m_timer = std::make_unique<QTimer>();
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(10);
    // The timer is also the connection's context object, so resetting m_timer ends the calls into
    // this object.
    QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] { feed(); });
    m_timer->start();
    feed();
    return true;
}

void GeneratedMicrophone::publish(quint64 localParticipant, Published published)
{
    CoreClient &client = CoreClient::instance();
    const quint64 asyncId = client.nextAsyncId();
    std::weak_ptr<GeneratedMicrophone *> self = m_self;
    const TrackId track = m_track.id();
    // Registered before the request goes out, so the callback is in place whenever the core
    // answers; rekey() then files it under the id the core returned.
    client.expect(asyncId, [self, track, published](const proto::FfiEvent &event) {
        const proto::PublishTrackCallback &done = event.publish_track();
        if (!done.has_publication()) {
            qCWarning(lcRtc).noquote() << "microphone not published:" << text(done.error());
            return;
        }
        // Wrapped before the microphone is looked up, so the handle is dropped even when detach()
        // came first.
        OwnedHandle publication(done.publication().handle().id());
        auto microphone = self.lock();
        if (!microphone)
            return;
        TrackPublication info = publicationOf(done.publication().info());
        // The local track's handle goes in here, so owns() recognises the published track.
        info.track = track;
        (*microphone)->m_publication = std::move(publication);
        published(info);
    });
    proto::FfiRequest publish;
    proto::PublishTrackRequest *request = publish.mutable_publish_track();
    request->set_local_participant_handle(localParticipant);
    request->set_track_handle(m_track.id());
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

void GeneratedMicrophone::stopFeeding()
{
    m_timer.reset();
}

void GeneratedMicrophone::detach()
{
    m_timer.reset();
    m_self.reset();
}

void GeneratedMicrophone::feed()
{
    if (!m_source)
        return;
    // Counts from 1, so the first call at 0 ms already owes a frame; at 95 ms, 10 are due.
    const qint64 due = m_clock.elapsed() / 10 + 1;
    // With 100 sent and 130 due, the count jumps to 129 and one frame goes out.
    if (due - m_framesSent > 20)
        m_framesSent = due - 1; // far behind (a stalled loop): skip ahead, never burst
    for (int i = 0; i < maxFramesPerTick && m_framesSent < due; ++i) {
        // The queue is tested first, so a full one doesn't use up a tone frame. Either refusal
        // leaves m_framesSent alone, and the next tick tries again.
        if (m_source->capturesInFlight() >= maxFramesInFlight || !m_source->capture(m_tone.nextFrame()))
            return;
        ++m_framesSent;
    }
}

} // namespace velk::rtc
