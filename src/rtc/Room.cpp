/*
 * Holds the room's state under one mutex and announces changes by signal. Readers return copies,
 * so a caller's snapshot does not change later. Where a setter emits, it does so after releasing
 * the lock: the mutex is not recursive, and a directly connected slot that called a reader would
 * otherwise deadlock. The room name, changes to remote publications and the clearing of local ones
 * are stored without a signal.
 */
#include "Room.h"

#include <QMutexLocker>

namespace velk::rtc {

QList<TrackPublication> RemoteParticipant::audioPublications() const
{
    QList<TrackPublication> out;
    for (const TrackPublication &p : publications) {
        if (p.kind == TrackKind::Audio)
            out.append(p);
    }
    return out;
}

Room::Room(QObject *parent) : QObject(parent)
{
    // The static initializer runs once per process, at the first room. Registered types can be
    // carried as arguments by queued signal connections.
    static const bool registered = [] {
        qRegisterMetaType<ConnectionState>();
        qRegisterMetaType<TrackPublication>();
        qRegisterMetaType<DataPacket>();
        qRegisterMetaType<TrackStatistics>();
        return true;
    }();
    Q_UNUSED(registered);
}

Room::~Room() = default;

ConnectionState Room::connectionState() const
{
    QMutexLocker lock(&m_lock);
    return m_state;
}

std::optional<QString> Room::name() const
{
    QMutexLocker lock(&m_lock);
    return m_name;
}

QMap<QString, RemoteParticipant> Room::remoteParticipants() const
{
    QMutexLocker lock(&m_lock);
    return m_remotes;
}

QList<TrackPublication> Room::localAudioPublications() const
{
    QMutexLocker lock(&m_lock);
    QList<TrackPublication> out;
    for (const TrackPublication &p : m_local) {
        if (p.kind == TrackKind::Audio)
            out.append(p);
    }
    return out;
}

void Room::setConnectionState(ConnectionState state)
{
    {
        QMutexLocker lock(&m_lock);
        // Setting the state it already has emits nothing, so a signal means a real change.
        if (m_state == state)
            return;
        m_state = state;
    }
    emit connectionStateChanged(state);
}

void Room::setRoomName(std::optional<QString> name)
{
    QMutexLocker lock(&m_lock);
    m_name = std::move(name);
}

void Room::addRemoteParticipant(const RemoteParticipant &participant)
{
    // Decided under the lock, used after it. Replacing a known identity overwrites its whole
    // entry, publications included, without a second participantConnected.
    bool added;
    {
        QMutexLocker lock(&m_lock);
        added = !m_remotes.contains(participant.identity);
        m_remotes.insert(participant.identity, participant);
    }
    if (added)
        emit participantConnected(participant.identity);
}

void Room::removeRemoteParticipant(const QString &identity)
{
    {
        QMutexLocker lock(&m_lock);
        // An unknown identity is ignored, so a repeated removal does not signal twice.
        if (m_remotes.remove(identity) == 0)
            return;
    }
    emit participantDisconnected(identity);
}

void Room::removeAllRemoteParticipants()
{
    QStringList gone;
    {
        QMutexLocker lock(&m_lock);
        // The identities are saved before the clear. By the first signal the map is already empty,
        // so a slot that reads it finds none of those who are leaving.
        gone = m_remotes.keys();
        m_remotes.clear();
    }
    for (const QString &identity : gone)
        emit participantDisconnected(identity);
}

bool Room::setRemotePublication(const QString &identity, const TrackPublication &publication)
{
    QMutexLocker lock(&m_lock);
    auto it = m_remotes.find(identity);
    if (it == m_remotes.end())
        return false;
    for (TrackPublication &p : it->publications) {
        if (p.sid == publication.sid) {
            // The whole entry is replaced: a publication passed in without a track clears the one
            // stored before.
            p = publication;
            return true;
        }
    }
    it->publications.append(publication);
    return true;
}

std::optional<TrackPublication> Room::remotePublication(const QString &identity, const QString &sid) const
{
    QMutexLocker lock(&m_lock);
    auto it = m_remotes.constFind(identity);
    if (it == m_remotes.constEnd())
        return std::nullopt;
    for (const TrackPublication &p : it->publications) {
        if (p.sid == sid)
            return p;
    }
    return std::nullopt;
}

void Room::removeRemotePublication(const QString &identity, const QString &sid)
{
    QMutexLocker lock(&m_lock);
    auto it = m_remotes.find(identity);
    if (it == m_remotes.end())
        return;
    it->publications.removeIf([&](const TrackPublication &p) { return p.sid == sid; });
}

void Room::publishLocal(const TrackPublication &publication)
{
    {
        QMutexLocker lock(&m_lock);
        // A republished sid moves to the end of the list instead of keeping its place, and the
        // signal is emitted again.
        m_local.removeIf([&](const TrackPublication &p) { return p.sid == publication.sid; });
        m_local.append(publication);
    }
    emit localTrackPublished(publication);
}

void Room::removeAllLocalPublications()
{
    QMutexLocker lock(&m_lock);
    m_local.clear();
}

bool Room::subscribeRemote(const QString &identity, const QString &sid, TrackId track)
{
    // Copied under the lock after the track is set, so the signal carries the new track and needs
    // no access to the map. Both failing paths return before anything is changed or emitted.
    TrackPublication publication;
    {
        QMutexLocker lock(&m_lock);
        auto it = m_remotes.find(identity);
        if (it == m_remotes.end())
            return false;
        auto p = std::find_if(it->publications.begin(), it->publications.end(),
                              [&](const TrackPublication &x) { return x.sid == sid; });
        if (p == it->publications.end())
            return false;
        p->track = track;
        publication = *p;
    }
    emit remoteTrackSubscribed(identity, publication);
    return true;
}

} // namespace velk::rtc
