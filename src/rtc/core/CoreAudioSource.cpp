/*
 * Feeds 16-bit samples to the client core through an audio source that the core holds and this
 * class refers to by handle. create() asks for the source; capture() then hands over one buffer at
 * a time by address and returns without waiting for the core's answer. That answer arrives as an
 * event matched by an async id, and until then the callback keeps both the buffer and this object
 * alive. m_inFlight rises with an accepted capture and falls with its answer.
 */
#include "CoreAudioSource.h"

#include "CoreClient.h"

namespace velk::rtc {

std::shared_ptr<CoreAudioSource> CoreAudioSource::create(int sampleRate, int channels, int queueMs)
{
    CoreClient &client = CoreClient::instance();
    proto::FfiRequest request;
    proto::NewAudioSourceRequest *source = request.mutable_new_audio_source();
    source->set_type(proto::AUDIO_SOURCE_NATIVE);
    source->mutable_options()->set_echo_cancellation(false);
    source->mutable_options()->set_noise_suppression(false);
    source->mutable_options()->set_auto_gain_control(false);
    source->set_sample_rate(quint32(sampleRate));
    source->set_num_channels(quint32(channels));
    source->set_queue_size_ms(quint32(queueMs));
    auto answer = client.request(request);
    // The answer holds either an error text or a response. On an error the caller gets a null
    // pointer and must check for it.
    if (auto *error = std::get_if<QString>(&answer)) {
        qCWarning(lcRtc).noquote() << "audio source not created:" << *error;
        return nullptr;
    }
    OwnedHandle handle(std::get<proto::FfiResponse>(answer).new_audio_source().source().handle().id());
    // The object has to be owned by a shared_ptr, because capture() calls shared_from_this().
    return std::shared_ptr<CoreAudioSource>(new CoreAudioSource(std::move(handle), sampleRate, channels));
}

CoreAudioSource::CoreAudioSource(OwnedHandle handle, int sampleRate, int channels)
    : m_handle(std::move(handle)), m_sampleRate(sampleRate), m_channels(channels)
{
}

CoreAudioSource::~CoreAudioSource()
{
    // No capture is pending (each one shares this source): once the queue is
    // empty the capture thread reads nothing of it again.
    // (Once the core has been disposed the request is refused, harmlessly.)
    proto::FfiRequest request;
    request.mutable_clear_audio_buffer()->set_source_handle(m_handle.id());
    CoreClient::instance().request(request);
}

bool CoreAudioSource::capture(std::vector<int16_t> samples)
{
    CoreClient &client = CoreClient::instance();
    // Held through a shared_ptr so that the callback can own the samples without moving them: the
    // request carries their bare address.
    auto frame = std::make_shared<std::vector<int16_t>>(std::move(samples));
    const quint64 asyncId = client.nextAsyncId();
    // The samples stay ours, and the source stays held, until the core has
    // answered for them.
    client.expect(asyncId, [frame, self = shared_from_this()](const proto::FfiEvent &) { --self->m_inFlight; });
    proto::FfiRequest request;
    proto::CaptureAudioFrameRequest *capture = request.mutable_capture_audio_frame();
    capture->set_source_handle(m_handle.id());
    capture->set_request_async_id(asyncId);
    proto::AudioFrameBufferInfo *buffer = capture->mutable_buffer();
    buffer->set_data_ptr(reinterpret_cast<quintptr>(frame->data()));
    buffer->set_num_channels(quint32(m_channels));
    buffer->set_sample_rate(quint32(m_sampleRate));
    // Counted per channel: 480 samples in mono give 480, in stereo they would give 240.
    buffer->set_samples_per_channel(quint32(frame->size() / size_t(m_channels)));
    auto answer = client.request(request);
    if (std::holds_alternative<QString>(answer)) {
        // A refused request will get no answer, so its callback is dropped and m_inFlight stays as
        // it was.
        client.forget(asyncId);
        return false;
    }
    // The callback was registered under our own id before the request; it is now filed under the
    // id the core returned, which its answer will carry.
    client.rekey(asyncId, std::get<proto::FfiResponse>(answer).capture_audio_frame().async_id());
    ++m_inFlight;
    return true;
}

} // namespace velk::rtc
