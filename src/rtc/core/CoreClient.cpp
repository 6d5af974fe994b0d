/*
 * Exchanges protobuf messages with the client core through its C functions: a request is
 * serialized and its response parsed at once, while later answers and room events arrive through
 * the core's callback. deliver parses those on the calling thread and posts them to the GUI
 * thread, where route finds a handler by async id or a sink by room handle. The two lookup tables
 * have no lock and rely on being used from the GUI thread alone. start has to succeed before a
 * request goes through, and dispose ends the traffic for good.
 */
#include "CoreClient.h"

#include "OwnedHandle.h"
#include "common/Redact.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>

#include <climits>
#include <memory>

namespace velk::rtc {

Q_LOGGING_CATEGORY(lcRtc, "velk.rtc")
Q_LOGGING_CATEGORY(lcRtcCore, "velk.rtc.core", QtInfoMsg)

namespace {

constexpr auto sdkName = "cpp";
constexpr auto sdkVersion = "0.1.0";

void onCoreEvent(const uint8_t *data, size_t len)
{
    CoreClient::instance().deliver(data, len);
}

void disposeAtExit()
{
    CoreClient::instance().dispose();
}

// Picks the async id out of the callback kinds that answer a request. route drops a non-room event
// that yields no id here, so a kind missing from the switch would never reach the handler waiting
// for it.
std::optional<quint64> asyncIdOf(const proto::FfiEvent &event)
{
    switch (event.message_case()) {
    case proto::FfiEvent::kConnect: return event.connect().async_id();
    case proto::FfiEvent::kDisconnect: return event.disconnect().async_id();
    case proto::FfiEvent::kDispose: return event.dispose().async_id();
    case proto::FfiEvent::kPublishTrack: return event.publish_track().async_id();
    case proto::FfiEvent::kPublishData: return event.publish_data().async_id();
    case proto::FfiEvent::kCaptureAudioFrame: return event.capture_audio_frame().async_id();
    case proto::FfiEvent::kGetStats: return event.get_stats().async_id();
    default: return std::nullopt;
    }
}

} // namespace

CoreClient &CoreClient::instance()
{
    // Never destroyed: the core may call back until the process ends.
    static CoreClient *client = new CoreClient;
    return *client;
}

std::optional<QString> CoreClient::start(const CoreLibraryPaths &paths)
{
    // The first call decides the outcome: later calls skip this block, ignore their paths and
    // return the stored error, if there was one.
    std::call_once(m_startOnce, [&] {
        auto loaded = loadCoreLibrary(paths);
        if (auto *error = std::get_if<QString>(&loaded)) {
            m_startError = *error;
            qCWarning(lcRtc).noquote() << *error;
            return;
        }
        m_functions = std::get<CoreFunctions>(loaded);
        m_context = new QObject;
        // Queued calls run in the thread their context object lives in, so the object moves to the
        // application's thread in case another thread got here first.
        if (QCoreApplication *app = QCoreApplication::instance())
            m_context->moveToThread(app->thread());
        // Set before initialize, because deliver discards whatever arrives while this is false,
        // and the core has the callback from that call on.
        m_running = true;
        m_functions.initialize(&onCoreEvent, true, sdkName, sdkVersion);
        qAddPostRoutine(&disposeAtExit);
        qCInfo(lcRtc).noquote() << "room client core loaded from" << paths.core;
    });
    return m_startError;
}

std::variant<proto::FfiResponse, QString> CoreClient::request(const proto::FfiRequest &request)
{
    if (!m_running || m_disposed)
        return QStringLiteral("Room client is not running");
    std::string bytes;
    if (!request.SerializePartialToString(&bytes))
        return QStringLiteral("Room client request could not be encoded");
    const uint8_t *responseData = nullptr;
    size_t responseLen = 0;
    const uint64_t handle = m_functions.request(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                                &responseData, &responseLen);
    // Zero is the refusal and leaves no handle to drop; past this point the handle has to be
    // dropped whether or not the response parses.
    if (handle == 0)
        return QStringLiteral("Room client refused the request");
    proto::FfiResponse response;
    // The parser takes an int length, so a response above INT_MAX counts as unreadable instead of
    // being cut down by the cast.
    const bool parsed = responseData && responseLen <= size_t(INT_MAX)
        && response.ParsePartialFromArray(responseData, int(responseLen));
    // The handle owns the response bytes: dropped once they were read.
    m_functions.dropHandle(handle);
    if (!parsed)
        return QStringLiteral("Room client answered with an unreadable response");
    return response;
}

void CoreClient::expect(quint64 asyncId, Handler handler)
{
    m_pending[asyncId] = std::move(handler);
}

void CoreClient::forget(quint64 asyncId)
{
    m_pending.erase(asyncId);
}

// With a handler stored under 7 and an answer naming 12, rekey(7, 12) moves it to 12. A callback
// that arrives in between is only queued for the GUI thread, so a caller there that rekeys before
// returning to its event loop cannot miss it. If nothing is stored under the old id, nothing
// changes.
void CoreClient::rekey(quint64 from, quint64 to)
{
    if (from == to)
        return;
    auto it = m_pending.find(from);
    if (it == m_pending.end())
        return;
    Handler handler = std::move(it->second);
    m_pending.erase(it);
    m_pending[to] = std::move(handler);
}

void CoreClient::attachRoom(quint64 roomHandle, RoomSink sink)
{
    m_rooms[roomHandle] = std::move(sink);
}

void CoreClient::detachRoom(quint64 roomHandle)
{
    m_rooms.erase(roomHandle);
}

// Zero stands for no handle. After dispose the call is skipped, because the core has freed its
// handles by then.
void CoreClient::dropHandle(quint64 id)
{
    if (id && m_running && !m_disposed)
        m_functions.dropHandle(id);
}

void CoreClient::dispose()
{
    // The exchange lets one caller through. The flag is up before the core shuts down, so
    // callbacks made during the shutdown are discarded and new requests refused.
    if (!m_running || m_disposed.exchange(true))
        return;
    qCInfo(lcRtc) << "disposing the room client core";
    m_functions.dispose();
    m_running = false;
    // What still waits for a callback lets go of its handles; the core has freed them already.
    std::map<quint64, Handler> pending;
    // Destroying a handler can destroy a room session it holds, which calls detachRoom. Swapping
    // first means such a call finds an empty member table rather than one in the middle of being
    // cleared.
    pending.swap(m_pending);
    std::map<quint64, RoomSink> rooms;
    rooms.swap(m_rooms);
}

void CoreClient::deliver(const uint8_t *data, size_t len)
{
    if (m_disposed || !m_running || !data || len > size_t(INT_MAX))
        return;
    auto event = std::make_shared<proto::FfiEvent>();
    if (!event->ParsePartialFromArray(data, int(len))) {
        qCWarning(lcRtc) << "dropped an unreadable event of" << len << "bytes from the room client core";
        return;
    }
    // Log batches and panics are written on the calling thread, without waiting for the GUI
    // thread's event loop.
    switch (event->message_case()) {
    case proto::FfiEvent::kLogs: logRecords(event->logs()); return;
    case proto::FfiEvent::kPanic:
        qCCritical(lcRtcCore).noquote() << "panic:" << QString::fromStdString(event->panic().message());
        return;
    default: break;
    }
    QMetaObject::invokeMethod(
        m_context,
        [this, event] {
            // Checked again because dispose may have run while the event sat in the queue.
            if (!m_disposed)
                route(*event);
        },
        Qt::QueuedConnection);
}

void CoreClient::route(const proto::FfiEvent &event)
{
    if (event.message_case() == proto::FfiEvent::kRoomEvent) {
        const proto::RoomEvent &roomEvent = event.room_event();
        auto sink = m_rooms.find(roomEvent.room_handle());
        if (sink != m_rooms.end()) {
            // The sink may detach its own room while it runs, which erases the table entry; the
            // copy keeps the running function alive.
            RoomSink copy = sink->second;
            copy(roomEvent);
            return;
        }
        ++m_unmatched;
        releaseRoomEventHandles(roomEvent);
        return;
    }
    const std::optional<quint64> asyncId = asyncIdOf(event);
    if (!asyncId)
        return;
    auto pending = m_pending.find(*asyncId);
    if (pending == m_pending.end()) {
        ++m_unmatched;
        releaseUnclaimed(event);
        return;
    }
    // A handler runs once. It leaves the table before it is called, so it can register or forget
    // ids without disturbing this entry.
    Handler handler = std::move(pending->second);
    m_pending.erase(pending);
    handler(event);
}

void CoreClient::releaseUnclaimed(const proto::FfiEvent &event)
{
    if (event.has_connect() && event.connect().has_result()) {
        // A room nobody waits for any more: leave it and let go of everything it came with.
        const auto &result = event.connect().result();
        OwnedHandle room(result.room().handle().id());
        OwnedHandle local(result.local_participant().handle().id());
        std::vector<OwnedHandle> others;
        for (const auto &p : result.participants()) {
            others.emplace_back(p.participant().handle().id());
            for (const auto &publication : p.publications())
                others.emplace_back(publication.handle().id());
        }
        // The request goes out while the handles above are still held; they are released when the
        // block ends. No handler is registered for its id, so the answer merely adds to the
        // unmatched count.
        proto::FfiRequest leave;
        leave.mutable_disconnect()->set_room_handle(room.id());
        leave.mutable_disconnect()->set_request_async_id(nextAsyncId());
        request(leave);
        qCInfo(lcRtc) << "left a room whose connect completed after its caller gave up";
        return;
    }
    if (event.has_publish_track() && event.publish_track().has_publication())
        OwnedHandle(event.publish_track().publication().handle().id());
}

void CoreClient::releaseRoomEventHandles(const proto::RoomEvent &event)
{
    // Each temporary takes ownership of the handle the event carries and lets go of it at the end
    // of the statement.
    switch (event.message_case()) {
    case proto::RoomEvent::kParticipantConnected:
        OwnedHandle(event.participant_connected().info().handle().id());
        break;
    case proto::RoomEvent::kTrackPublished: OwnedHandle(event.track_published().publication().handle().id()); break;
    case proto::RoomEvent::kTrackSubscribed: OwnedHandle(event.track_subscribed().track().handle().id()); break;
    case proto::RoomEvent::kDataPacketReceived:
        if (event.data_packet_received().has_user())
            OwnedHandle(event.data_packet_received().user().data().handle().id());
        break;
    default: break;
    }
}

QString CoreClient::safeLogLine(const QString &text)
{
    // Group 1 keeps the word and its spacing, and the match stops at a space, quote or backslash:
    // a remaining 'Bearer abc"' becomes 'Bearer <redacted>"', so quoted text around it stays
    // intact.
    static const QRegularExpression bearer(QStringLiteral("(bearer\\s+)[^\\s\"\\\\]+"),
                                           QRegularExpression::CaseInsensitiveOption);
    QString line = redactSecrets(text);
    line.replace(bearer, QStringLiteral("\\1<redacted>"));
    return line;
}

void CoreClient::logRecords(const proto::LogBatch &batch)
{
    for (const proto::LogRecord &record : batch.records()) {
        // The core's trace output (every socket read) is far too much for our log.
        if (record.level() == proto::LOG_TRACE || (record.level() == proto::LOG_DEBUG && !lcRtcCore().isDebugEnabled()))
            continue;
        const QString line = safeLogLine(QStringLiteral("%1: %2").arg(QString::fromStdString(record.target()),
                                                                      QString::fromStdString(record.message())));
        // Errors and warnings share Qt's warning level, so errors get a word in front to tell them
        // apart.
        switch (record.level()) {
        case proto::LOG_ERROR: qCWarning(lcRtcCore).noquote() << "error" << line; break;
        case proto::LOG_WARN: qCWarning(lcRtcCore).noquote() << line; break;
        case proto::LOG_INFO: qCInfo(lcRtcCore).noquote() << line; break;
        default: qCDebug(lcRtcCore).noquote() << line; break;
        }
    }
}

} // namespace velk::rtc
