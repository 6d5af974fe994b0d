/*
 * Measures the peak bit rates of a room's tracks. Tracks reach the collector in two ways:
 * enableStatsOnPublishedTracks picks up those already there, and MediaStatsRoomObserver adds later
 * ones as the room signals them. Attaching switches a track's statistics on, and each update that
 * follows can only raise the maxima in the snapshot.
 */
#include "MediaStatsCollector.h"

#include <algorithm>

namespace velk::DiagLiveKitClient {

namespace {

quint64 largest(const QList<quint64> &rates)
{
    // An empty list has no element to dereference, and its 0 leaves the running maximum as it was.
    // Rates of 32000 and 48000 give 48000, not their sum.
    return rates.isEmpty() ? 0 : *std::max_element(rates.begin(), rates.end());
}

} // namespace

MediaStatsCollector::MediaStatsCollector(rtc::Room *room, QObject *parent) : QObject(parent), m_room(room)
{
    connect(room, &rtc::Room::statisticsUpdated, this, &MediaStatsCollector::onStatistics);
}

void MediaStatsCollector::attach(rtc::TrackId track)
{
    // The same track can arrive from both the scan and the observer.
    if (m_attached.contains(track))
        return;
    m_attached.insert(track);
    if (m_room)
        m_room->setStatisticsEnabled(track, true);
}

void MediaStatsCollector::onStatistics(const rtc::TrackStatistics &statistics)
{
    // The signal belongs to the room, not to one track, so updates of unattached tracks are
    // dropped here and not counted.
    if (!m_attached.contains(statistics.track))
        return;
    m_snapshot.maxUplink = std::max(m_snapshot.maxUplink, largest(statistics.outboundBitRates));
    m_snapshot.maxDownlink = std::max(m_snapshot.maxDownlink, largest(statistics.inboundBitRates));
    ++m_snapshot.updates;
}

MediaStatsRoomObserver::MediaStatsRoomObserver(rtc::Room *room, MediaStatsCollector *collector, QObject *parent)
    : QObject(parent), m_collector(collector)
{
    connect(room, &rtc::Room::localTrackPublished, this, &MediaStatsRoomObserver::attach);
    connect(room, &rtc::Room::remoteTrackSubscribed, this,
            [this](const QString &, const rtc::TrackPublication &publication) { attach(publication); });
}

void MediaStatsRoomObserver::attach(const rtc::TrackPublication &publication)
{
    // Any kind of track: a video track would be measured too.
    if (publication.track && m_collector)
        m_collector->attach(*publication.track);
}

void enableStatsOnPublishedTracks(const rtc::Room &room, MediaStatsCollector &collector)
{
    // Audio only, unlike the observer; a publication that has no track yet is passed over.
    for (const rtc::TrackPublication &publication : room.localAudioPublications()) {
        if (publication.track)
            collector.attach(*publication.track);
    }
    const QMap<QString, rtc::RemoteParticipant> remotes = room.remoteParticipants();
    for (const rtc::RemoteParticipant &participant : remotes) {
        for (const rtc::TrackPublication &publication : participant.audioPublications()) {
            if (publication.track)
                collector.attach(*publication.track);
        }
    }
}

} // namespace velk::DiagLiveKitClient
