#pragma once

#include "rtc/BitRateMeter.h"
#include "rtc/RoomTypes.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>

class QTimer;

namespace livekit::proto {
class GetStatsCallback;
} // namespace livekit::proto

namespace velk::rtc {

// Samples the statistics of the tracks switched on, one request per track in
// flight, and turns their byte counts into bit rates. detach() ends its work
// before the room lets go of it.
class TrackStatisticsSampler {
public:
    // Whether the room still has the track (its id is its handle in the core).
    using Known = std::function<bool(TrackId track)>;
    using Sink = std::function<void(const TrackStatistics &update)>;

    TrackStatisticsSampler(std::chrono::milliseconds interval, Known known, Sink sink);
    ~TrackStatisticsSampler();
    TrackStatisticsSampler(const TrackStatisticsSampler &) = delete;
    TrackStatisticsSampler &operator=(const TrackStatisticsSampler &) = delete;

    // Switches a known track's sampling on (sampled at once) or off.
    void setEnabled(TrackId track, bool enabled);
    // Stops sampling a track the room no longer has.
    void forget(TrackId track);
    // Stops sampling and ignores answers still on their way.
    void detach();

private:
    struct Sampled {
        BitRateMeter meter;
        bool inFlight = false;
    };

    void request(TrackId track);
    void onStatistics(TrackId track, const livekit::proto::GetStatsCallback &callback);

    const std::chrono::milliseconds m_interval;
    const Known m_known;
    const Sink m_sink;
    std::map<TrackId, Sampled> m_tracks;
    std::unique_ptr<QTimer> m_timer;
    // Cleared by detach(): callbacks of the core find this sampler through it.
    std::shared_ptr<TrackStatisticsSampler *> m_self;
};

} // namespace velk::rtc
