/*
 * Polls the core for the statistics of the tracks switched on and passes their bit rates to a
 * sink. One timer serves all tracks: each tick runs request() per track, and the core's later
 * answer reaches onStatistics() through a weak reference to m_self, which detach() empties.
 * m_tracks holds each track's meter and in-flight flag, and an answer for a track no longer in it
 * is ignored.
 */
#include "TrackStatisticsSampler.h"

#include "CoreClient.h"
#include "CoreConversions.h"

#include <QElapsedTimer>
#include <QTimer>

#include <vector>

namespace velk::rtc {

TrackStatisticsSampler::TrackStatisticsSampler(std::chrono::milliseconds interval, Known known, Sink sink)
    : m_interval(interval), m_known(std::move(known)), m_sink(std::move(sink)),
      m_self(std::make_shared<TrackStatisticsSampler *>(this))
{
}

TrackStatisticsSampler::~TrackStatisticsSampler() = default;

void TrackStatisticsSampler::setEnabled(TrackId track, bool enabled)
{
    if (!enabled) {
        // The entry's meter goes with it, so a track switched on again starts measuring afresh.
        // The timer stops with the last track.
        m_tracks.erase(track);
        if (m_tracks.empty())
            m_timer.reset();
        return;
    }
    if (!m_known(track) || m_tracks.count(track))
        return;
    m_tracks[track];
    if (!m_timer) {
        m_timer = std::make_unique<QTimer>();
        m_timer->setInterval(m_interval);
        QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] {
            // The ids are copied first because request() erases a track the room no longer knows,
            // which would upset a loop running over m_tracks itself.
            std::vector<TrackId> tracks;
            for (const auto &entry : m_tracks)
                tracks.push_back(entry.first);
            for (TrackId t : tracks)
                request(t);
        });
        m_timer->start();
    }
    request(track);
}

void TrackStatisticsSampler::forget(TrackId track)
{
    m_tracks.erase(track);
}

void TrackStatisticsSampler::detach()
{
    m_timer.reset();
    m_self.reset();
}

void TrackStatisticsSampler::request(TrackId track)
{
    auto sampled = m_tracks.find(track);
    if (sampled == m_tracks.end() || sampled->second.inFlight)
        return;
    if (!m_known(track)) {
        m_tracks.erase(sampled);
        return;
    }
    CoreClient &client = CoreClient::instance();
    const quint64 asyncId = client.nextAsyncId();
    std::weak_ptr<TrackStatisticsSampler *> self = m_self;
    client.expect(asyncId, [self, track](const proto::FfiEvent &event) {
        if (auto sampler = self.lock())
            (*sampler)->onStatistics(track, event.get_stats());
    });
    proto::FfiRequest request;
    request.mutable_get_stats()->set_track_handle(track);
    request.mutable_get_stats()->set_request_async_id(asyncId);
    auto answer = client.request(request);
    if (std::holds_alternative<QString>(answer)) {
        client.forget(asyncId);
        return;
    }
    client.rekey(asyncId, std::get<proto::FfiResponse>(answer).get_stats().async_id());
    // Set once the core has accepted the request. A refused one returns earlier with the flag
    // still false, so the next tick asks again.
    sampled->second.inFlight = true;
}

void TrackStatisticsSampler::onStatistics(TrackId track, const proto::GetStatsCallback &callback)
{
    auto sampled = m_tracks.find(track);
    if (sampled == m_tracks.end())
        return;
    // Cleared before the error check, so a failed sample doesn't block the track's later ones.
    sampled->second.inFlight = false;
    if (callback.has_error() && !callback.error().empty()) {
        qCDebug(lcRtc).noquote() << "track statistics failed:" << text(callback.error());
        return;
    }
    QList<BitRateMeter::Count> counts;
    int outbound = 0;
    for (const proto::RtcStats &s : callback.stats()) {
        if (s.has_outbound_rtp()) {
            // Outbound counts go in ahead of the inbound ones, in arrival order. Streams arriving
            // as in A, out B, in C, out D end up as B, D, A, C with outbound at 2, which is where
            // the rates are split below. The prefixes keep equal ids of the two directions apart.
            counts.insert(outbound++,
                          {QStringLiteral("out:") + text(s.outbound_rtp().rtc().id()),
                           s.outbound_rtp().sent().bytes_sent()});
        } else if (s.has_inbound_rtp()) {
            counts.append(
                {QStringLiteral("in:") + text(s.inbound_rtp().rtc().id()), s.inbound_rtp().inbound().bytes_received()});
        }
    }
    // Started on first use and shared by all samplers, so successive readings for a meter come
    // from one running clock.
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    const QList<quint64> rates = sampled->second.meter.update(counts, clock.elapsed());
    TrackStatistics update;
    update.track = track;
    update.outboundBitRates = rates.mid(0, outbound);
    update.inboundBitRates = rates.mid(outbound);
    m_sink(update);
}

} // namespace velk::rtc
