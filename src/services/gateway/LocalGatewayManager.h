#pragma once

#include "GatewayCompatibility.h"
#include "GatewayLaunch.h"
#include "GatewaySupervisor.h"

#include "common/Async.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace velk {

class ChildProcess;
class GatewayProcessStderrTail;
class KeySource;

// The supervisor's counts and times. The defaults are the product's; tests
// shrink the times with scaled().
struct GatewaySupervisorBounds {
    int startAttempts = 80;
    int restartAttempts = 80;
    int webRTCAttempts = 60;
    int backgroundAttempts = 40;
    // Poll pauses: first, growth per attempt, cap.
    std::chrono::milliseconds firstPause{50};
    std::chrono::milliseconds pauseStep{50};
    std::chrono::milliseconds maxPause{200};
    // Port reclaim: checks while the port still accepts connections, the
    // pause between them, the pause at the end, the pause after the kill.
    int reclaimChecks = 25;
    std::chrono::milliseconds reclaimCheckPause{100};
    std::chrono::milliseconds reclaimFinalPause{200};
    std::chrono::milliseconds freePortSettle{150};
    // A child asked to end (SIGTERM) that is still running after this is killed.
    std::chrono::milliseconds terminateGrace{3000};
    // One GET /health on loopback, and one TCP connect test.
    std::chrono::milliseconds healthTimeout{2000};
    std::chrono::milliseconds connectTimeout{2000};
    GatewayCompatibility::Timeouts compatibility;

    // Every time multiplied by the factor; the counts stay.
    GatewaySupervisorBounds scaled(double factor) const;
};

struct LocalGatewayManagerOptions {
    int port = 8741;
    GatewayLocations locations = GatewayLocations::installed();
    // The build a gateway must report; empty accepts any healthy gateway.
    // Unset: the app's own (version "." build).
    std::optional<QString> expectedBuild;
    GatewaySupervisorBounds bounds;
    // The owner of the background API check; null: the manager's own.
    DetachedWork *detached = nullptr;
    // Where the launch reads the keys it hands the gateway; null: the
    // secrets file.
    std::shared_ptr<KeySource> keys;
};

// Keeps the local gateway available on its port: reuses a healthy gateway of
// the expected build whoever started it, else frees the port, launches its
// own and polls GET /health, with one retry and one recycle for a wrong
// build; checks the routes in the background after a successful start.
// A wait ends before its count when no poll can succeed any more: nothing was
// found to launch and nothing listens on the port, or the launched gateway
// has exited and its one retry is spent (a restart has none).
// Steps never overlap: a call that comes while a step runs waits for it,
// then takes its own turn; the background check recycles only the gateway it
// judged (it stands down when another step ran since). stop() is a step
// too: it makes every background check stand down and returns once they
// have ended and its own child is gone (SIGTERM, SIGKILL after a grace). A
// launched gateway is ended only by stop() (and by the port reclaim and a
// replacing launch); destroying the manager leaves it running. Lives on the
// GUI thread. Background work must be drained before the manager is
// destroyed.
class LocalGatewayManager final : public QObject, public GatewaySupervisor {
    Q_OBJECT
public:
    explicit LocalGatewayManager(LocalGatewayManagerOptions options = {}, QObject *parent = nullptr);
    ~LocalGatewayManager() override;

    int port() const { return m_options.port; }
    QString baseURL() const override;
    QString lastMessage() const override { return m_lastMessage; }
    bool isManagingProcess() const { return m_isManagingProcess; }
    QString expectedBuild() const { return m_expectedBuild; }
    // The process id of the gateway this manager launched last, 0 when none.
    qint64 processId() const;

    QCoro::Task<void> ensureRunning(CancelToken token = {}, StepLog log = {}) override;
    QCoro::Task<void> forceRestart(CancelToken token = {}, StepLog log = {}) override;
    QCoro::Task<void> recycleForVoiceWebRTC(CancelToken token = {}, StepLog log = {}) override;
    QCoro::Task<void> stop() override;

    DetachedWork &backgroundWork() { return *m_detached; }

signals:
    void lastMessageChanged(const QString &text);
    void isManagingProcessChanged(bool managing);

private:
    struct RestartTexts {
        // The operation, for the launch's log line.
        const char *step;
        QString opening;
        int attempts;
        QString success;
        QString fallback;
    };

    // Ends the step that holds the turn.
    struct TurnGuard {
        LocalGatewayManager *manager;
        ~TurnGuard()
        {
            manager->m_stepToken = CancelToken();
            manager->m_stepLog = StepLog();
            manager->m_turns.end();
        }
    };

    QCoro::Task<void> ensureRunningStep();
    QCoro::Task<void> restartStep(RestartTexts texts);
    QCoro::Task<void> stopStep();
    static QCoro::Task<void> backgroundCheck(QPointer<LocalGatewayManager> self, CancelToken token,
                                             std::shared_ptr<Trigger> finished);
    static QCoro::Task<void> recycleIfAPIIncompatible(QPointer<LocalGatewayManager> self, CancelToken token);
    void startBackgroundCheck();

    // What start() came to.
    enum class Launch { Started, NotFound, Failed };

    // Launches the gateway; `step` names who asked, in the launch's log line.
    Launch start(const char *step);
    // Asks a running child to end and leaves the rest to a follow-up owned by
    // the detached work: SIGKILL when it is still running after the grace.
    // `ended` (may be null) fires once the child is gone.
    void endChild(std::unique_ptr<ChildProcess> child, std::shared_ptr<Trigger> ended);
    QCoro::Task<bool> healthOK(CancelToken token);
    QCoro::Task<bool> gatewayBuildCompatible(CancelToken token);
    QCoro::Task<bool> portHasListener();
    QCoro::Task<void> recyclePortListener();
    QCoro::Task<QString> failureMessage(QString fallback);
    // Sets the failure text a wait ends with; when the child has exited, once
    // the stderr tail has read the last of its pipe.
    QCoro::Task<void> endWithFailure(QString fallback);
    QCoro::Task<void> pause(std::chrono::milliseconds duration);
    bool processExited();

    void setLastMessage(const QString &text);
    void setIsManagingProcess(bool managing);

    LocalGatewayManagerOptions m_options;
    QString m_expectedBuild;
    std::unique_ptr<DetachedWork> m_ownDetached;
    DetachedWork *m_detached = nullptr;

    bool m_isManagingProcess = false;
    QString m_lastMessage;
    std::unique_ptr<ChildProcess> m_process;
    std::shared_ptr<GatewayProcessStderrTail> m_stderrTail;

    // One step at a time. The turns granted tell the background check
    // whether another step acted on the gateway since it began.
    StepTurns m_turns;
    // The caller's token for the step that holds the turn: its pauses and
    // polls end at once when that caller gave up.
    CancelToken m_stepToken;
    // The log of the check whose step holds the turn.
    StepLog m_stepLog;
    // Cancelled by stop(): the background checks started before it abort
    // their requests and stand down.
    CancelSource m_backgroundCancel;
    // One per background check, fired when it has ended.
    std::vector<std::shared_ptr<Trigger>> m_backgroundChecks;
};

} // namespace velk
