#pragma once

#include "CoreLibrary.h"
#include "proto/core.pb.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

namespace velk::rtc {

namespace proto = livekit::proto;

Q_DECLARE_LOGGING_CATEGORY(lcRtc)
Q_DECLARE_LOGGING_CATEGORY(lcRtcCore)

// The one connection to the client core in this process: loads and
// initializes it on first use, sends requests, and routes what the core
// calls back with. The core calls back on its own threads; every callback is
// parsed there and handed to the GUI thread, where the handlers registered
// for its async id or its room run. Lives until the process ends; dispose()
// shuts the core down (at application exit).
class CoreClient {
public:
    using Handler = std::function<void(const proto::FfiEvent &)>;
    using RoomSink = std::function<void(const proto::RoomEvent &)>;

    static CoreClient &instance();

    // Loads and initializes the core the first time (on the GUI thread);
    // returns the load failure's detail, the same one on every later call.
    std::optional<QString> start(const CoreLibraryPaths &paths);
    bool isRunning() const { return m_running.load(); }

    quint64 nextAsyncId() { return ++m_lastAsyncId; }
    // Sends a request and returns its response, or an error text.
    std::variant<proto::FfiResponse, QString> request(const proto::FfiRequest &request);
    // Runs the handler on the GUI thread when the callback with this async id
    // arrives. Register before sending the request that carries the id.
    void expect(quint64 asyncId, Handler handler);
    // Drops the handler registered for the id (its request was not sent).
    void forget(quint64 asyncId);
    // Moves a handler to the id the core chose (it answers with its own id
    // when it does not take ours).
    void rekey(quint64 from, quint64 to);
    // Routes the room's events to the sink (on the GUI thread) until detached.
    void attachRoom(quint64 roomHandle, RoomSink sink);
    void detachRoom(quint64 roomHandle);

    void dropHandle(quint64 id);
    // Shuts the core down; later requests fail and handles are no longer dropped.
    void dispose();

    // Lets go of what a callback nobody waits for carries: a room is left
    // and released, owned handles are dropped.
    void releaseUnclaimed(const proto::FfiEvent &event);

    // Entry of every callback of the core (also fed directly by tests).
    void deliver(const uint8_t *data, size_t len);

    // A line of the core's log as we may keep it: tokens and URL queries redacted.
    static QString safeLogLine(const QString &text);

    // Callbacks received that nobody expected, and those still awaited (for tests).
    int unmatchedCallbacks() const { return m_unmatched; }
    int pendingCallbacks() const { return int(m_pending.size()); }

private:
    CoreClient() = default;
    void route(const proto::FfiEvent &event);
    static void releaseRoomEventHandles(const proto::RoomEvent &event);
    static void logRecords(const proto::LogBatch &batch);

    std::once_flag m_startOnce;
    std::optional<QString> m_startError;
    CoreFunctions m_functions;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_disposed{false};
    std::atomic<quint64> m_lastAsyncId{0};
    // The GUI-thread object callbacks are posted to; set once before the
    // core starts and never deleted (a core thread may post to it late).
    QObject *m_context = nullptr;
    // GUI thread only:
    std::map<quint64, Handler> m_pending;
    std::map<quint64, RoomSink> m_rooms;
    int m_unmatched = 0;
};

} // namespace velk::rtc
