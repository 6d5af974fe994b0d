#pragma once

#include "OwnedHandle.h"

#include <QtGlobal>

#include <memory>
#include <vector>

namespace velk::rtc {

// An audio source in the client core with a queue of its own, fed 10 ms
// frames of 16-bit samples.
//
// The core's capture thread reads the queue every 10 ms, and the core frees
// the queue when the source is released without stopping that thread first:
// a source let go with samples still queued has the thread read freed
// memory. So this source is released only empty. Every capture shares it
// until the core has answered for the frame, and its destructor clears the
// queue before it drops the handle. Owned through a shared pointer.
class CoreAudioSource : public std::enable_shared_from_this<CoreAudioSource> {
public:
    // Null (logged) when the core refused the source.
    static std::shared_ptr<CoreAudioSource> create(int sampleRate, int channels, int queueMs);
    ~CoreAudioSource();
    CoreAudioSource(const CoreAudioSource &) = delete;
    CoreAudioSource &operator=(const CoreAudioSource &) = delete;

    quint64 handle() const { return m_handle.id(); }
    // Hands the core one frame (samples for every channel, interleaved). The
    // frame and this source stay alive until the core has answered for it.
    // False when the core refused it.
    bool capture(std::vector<int16_t> frame);
    // Frames handed over that the core has not answered for yet.
    int capturesInFlight() const { return m_inFlight; }

private:
    CoreAudioSource(OwnedHandle handle, int sampleRate, int channels);

    OwnedHandle m_handle;
    const int m_sampleRate;
    const int m_channels;
    int m_inFlight = 0;
};

} // namespace velk::rtc
