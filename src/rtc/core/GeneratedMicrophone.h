#pragma once

#include "CoreAudioSource.h"
#include "OwnedHandle.h"
#include "rtc/RoomTypes.h"
#include "rtc/ToneGenerator.h"

#include <QElapsedTimer>

#include <functional>
#include <memory>

class QTimer;

namespace velk::rtc {

// The local participant's microphone: an audio source and track in the core,
// fed a generated quiet tone every 10 ms, published once. Owns the track and
// the publication, and shares the source with the frames the core has not
// answered for yet; detach() ends its work before the room lets go of it.
class GeneratedMicrophone {
public:
    using Published = std::function<void(const TrackPublication &publication)>;

    GeneratedMicrophone();
    ~GeneratedMicrophone();
    GeneratedMicrophone(const GeneratedMicrophone &) = delete;
    GeneratedMicrophone &operator=(const GeneratedMicrophone &) = delete;

    // Creates the source and the track and starts feeding them; false (logged)
    // when the core refused either.
    bool start();
    // Publishes the track for the local participant; `published` runs with the
    // publication once the core has it, unless detached before.
    void publish(quint64 localParticipant, Published published);
    // Stops feeding frames (the room was disconnected).
    void stopFeeding();
    // Stops feeding frames and ignores a publication still on its way.
    void detach();

    // Whether `track` is this microphone's track.
    bool owns(TrackId track) const { return m_track && m_track.id() == track; }

private:
    void feed();

    // Released after the track and the publication, once the core has
    // answered for every frame (see CoreAudioSource).
    std::shared_ptr<CoreAudioSource> m_source;
    OwnedHandle m_track;
    OwnedHandle m_publication;
    ToneGenerator m_tone;
    QElapsedTimer m_clock;
    qint64 m_framesSent = 0;
    std::unique_ptr<QTimer> m_timer;
    // Cleared by detach(): callbacks of the core find this microphone through it.
    std::shared_ptr<GeneratedMicrophone *> m_self;
};

} // namespace velk::rtc
