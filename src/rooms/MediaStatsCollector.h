#pragma once

#include "rtc/Room.h"

#include <QObject>
#include <QPointer>
#include <QSet>

namespace velk::DiagLiveKitClient {

// Keeps the largest outbound and inbound bit rates of the tracks it is
// attached to, and counts their statistics updates. Attaching a track twice
// does nothing: each track has its statistics switched on once.
class MediaStatsCollector : public QObject {
    Q_OBJECT
public:
    struct Snapshot {
        quint64 maxUplink = 0;
        quint64 maxDownlink = 0;
        qint64 updates = 0;
    };

    explicit MediaStatsCollector(rtc::Room *room, QObject *parent = nullptr);

    void attach(rtc::TrackId track);
    Snapshot snapshot() const { return m_snapshot; }

private:
    void onStatistics(const rtc::TrackStatistics &statistics);

    QPointer<rtc::Room> m_room;
    QSet<rtc::TrackId> m_attached;
    Snapshot m_snapshot;
};

// Attaches the collector to every track the room publishes locally or
// subscribes to from others, as the room reports them.
class MediaStatsRoomObserver : public QObject {
    Q_OBJECT
public:
    MediaStatsRoomObserver(rtc::Room *room, MediaStatsCollector *collector, QObject *parent = nullptr);

private:
    void attach(const rtc::TrackPublication &publication);

    QPointer<MediaStatsCollector> m_collector;
};

// Attaches the collector to the room's current audio tracks: the local
// participant's, then each remote participant's.
void enableStatsOnPublishedTracks(const rtc::Room &room, MediaStatsCollector &collector);

} // namespace velk::DiagLiveKitClient
