#pragma once

#include "LiveKitBinary.h"
#include "VoiceAgentLaunch.h"
#include "VoiceStackSupervisor.h"

#include "common/Async.h"
#include "services/gateway/GatewayLaunch.h"
#include "services/process/UserProcesses.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace velk {

class ChildProcess;
class KeySource;
class ProcessStderrTail;

// The voice supervisor's times. The defaults are the product's; tests shrink
// them with scaled().
struct VoiceStackBounds {
    // How long one second of a caller's maxWaitSeconds lasts.
    std::chrono::milliseconds second{1000};
    std::chrono::milliseconds healthTimeout{2000};
    std::chrono::milliseconds readyTimeout{3000};
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds offlineTimeout{2000};
    // The readiness wait: 200, 300, 400, 500, 500, … ms.
    std::chrono::milliseconds firstReadyPause{200};
    std::chrono::milliseconds readyPauseStep{100};
    std::chrono::milliseconds readyPauseCap{400};
    std::chrono::milliseconds sfuPollPause{200};
    std::chrono::milliseconds gatewayPollPause{250};
    std::chrono::milliseconds replacePause{400};
    std::chrono::milliseconds freePortSettle{150};
    std::chrono::milliseconds orphanPause{200};
    std::chrono::milliseconds agentPollPause{250};
    std::chrono::milliseconds recyclePause{400};
    std::chrono::milliseconds stopPause{250};
    // A child asked to end (SIGTERM) that is still running after this is
    // killed. An ended agent's workers that still run the agent this long
    // after its end are killed too.
    std::chrono::milliseconds terminateGrace{3000};
    // How often those workers are looked at meanwhile.
    std::chrono::milliseconds workerPollPause{50};
    LiveKitFetchLimits fetch;

    // Every time multiplied by the factor.
    VoiceStackBounds scaled(double factor) const;
};

struct VoiceStackOptions {
    int gatewayPort = 8741;
    int sfuPort = 7880;
    int agentPort = 8081;
    // The resource folder (bundled agent and SFU), the checkout and home
    // folders (agent sources and the fetch script).
    GatewayLocations locations = GatewayLocations::installed();
    // Empty: the application-support folder.
    QString appSupportDir;
    // Fixed install places and the search path of the SFU executable.
    QStringList systemBinaryPaths{QStringLiteral("/opt/homebrew/bin/livekit-server"),
                                  QStringLiteral("/usr/local/bin/livekit-server")};
    std::optional<QString> searchPath;
    QStringList brewPaths{QStringLiteral("/opt/homebrew/bin/brew"), QStringLiteral("/usr/local/bin/brew")};
    // Command lines of stray agents to clear (as pkill -f reads them; this
    // user's processes only). Of the processes they match, only those that
    // run the agent (VoiceAgent::runsVoiceAgent) are ended.
    QStringList agentKillPatterns = VoiceAgent::defaultKillPatterns();
    // Where the avatar key is read; null: the secrets file.
    std::shared_ptr<KeySource> keys;
    VoiceStackBounds bounds;
    // The owner of the escalating ends of children; null: the manager's own.
    DetachedWork *detached = nullptr;
};

// Supervises the local voice stack beside the gateway: the SFU server
// ("livekit-server --dev") on its port and the voice agent, which reports to
// the gateway by heartbeat. Launches, reuses and replaces them, waits for
// the gateway's /voice/ready with growing pauses, recycles the agent and
// stops everything. Steps never overlap: a call that comes while a step runs
// waits for it. The waiting loops end by success, failure or their own
// deadline; their pauses always run their full length. A launched child is
// ended only by stop(), the agent's own replacement or recycle; destroying the
// manager leaves it running. Lives on the GUI thread.
class VoiceWebRTCStackManager final : public QObject, public VoiceStackSupervisor {
    Q_OBJECT
public:
    explicit VoiceWebRTCStackManager(VoiceStackOptions options = {}, QObject *parent = nullptr);
    ~VoiceWebRTCStackManager() override;

    const VoiceStackOptions &options() const { return m_options; }
    // "http://127.0.0.1:" and the gateway port, no trailing slash.
    QString gatewayBaseURL() const;
    bool isManaging() const { return m_isManaging; }
    QString lastMessage() const override { return m_lastMessage; }
    VoiceReadyStatus readyStatus() const override { return m_readyStatus; }
    // Process ids of the children this manager holds, 0 when none.
    qint64 sfuProcessId() const;
    qint64 agentProcessId() const;

    QCoro::Task<std::optional<VoiceReadyStatus>> fetchReady() override;
    QCoro::Task<bool> ensureStack(QString openaiKey, double maxWaitSeconds, CancelToken token = {},
                                  StepLog log = {}) override;
    QCoro::Task<bool> recycleAgent(QString openaiKey, double maxWaitSeconds, CancelToken token = {},
                                   StepLog log = {}) override;
    QCoro::Task<void> stop(bool gracefully, CancelToken token = {}, StepLog log = {}) override;
    QString agentFailureHint() const override;

    DetachedWork &backgroundWork() { return *m_detached; }

    // max(1, ceil(seconds)) whole seconds; a value that is not finite counts as 1.
    static int deadlineSeconds(double maxWaitSeconds);

signals:
    void lastMessageChanged(const QString &text);
    void readyStatusChanged();
    void isManagingChanged(bool managing);

private:
    using Clock = std::chrono::steady_clock;

    // Ends the step that holds the turn.
    struct TurnGuard {
        VoiceWebRTCStackManager *manager;
        ~TurnGuard() { manager->m_turns.end(); }
    };

    QCoro::Task<bool> ensureStackStep(QString openaiKey, double maxWaitSeconds, CancelToken token, StepLog log);
    QCoro::Task<bool> recycleStep(QString openaiKey, double maxWaitSeconds, CancelToken token, StepLog log);
    // Polls /voice/ready until it reports ready (readyText) or the deadline
    // passes (the gateway's detail, else notReadyText).
    QCoro::Task<bool> waitUntilReady(Clock::time_point deadline, QString readyText, QString notReadyText);
    QCoro::Task<void> stopStep(bool gracefully, CancelToken token, StepLog log);

    QCoro::Task<bool> ensureLiveKitServer(Clock::time_point deadline, CancelToken token, StepLog log);
    QCoro::Task<std::optional<QString>> resolveOrFetchLiveKitBinary(CancelToken token);
    QCoro::Task<bool> ensureVoiceAgent(QString openaiKey, Clock::time_point deadline, StepLog log);

    // Lines a worker's end wrote, given to the step that waits for it.
    struct AgentEnd {
        Trigger ended;
        QStringList lines;
    };

    // Ends the owned agent (endAgent); null when none runs.
    std::shared_ptr<AgentEnd> terminateOwnedAgent();
    // SIGTERM now, SIGKILL when it is still running after the grace time;
    // once it has ended, its workers that still run the agent are killed too
    // when they outlive it by the grace time (endWorkersOfEndedAgents).
    std::shared_ptr<AgentEnd> endAgent(std::unique_ptr<ChildProcess> agent);
    static QCoro::Task<void> awaitAgentEnd(QPointer<VoiceWebRTCStackManager> self, std::unique_ptr<ChildProcess> agent,
                                           std::chrono::milliseconds grace, std::shared_ptr<AgentEnd> end);

    // What an end of workers came to.
    struct WorkersEnd {
        // One for each process signalled.
        QStringList lines;
        // Whether some of them were waited for.
        bool waited = false;
    };
    // The workers of one ended agent that still ran it when last looked at.
    struct GroupWorkers {
        qint64 group = 0;
        // Their agent's end and the grace time after it.
        Clock::time_point graceEnd;
        QList<ProcessArguments> workers;
    };
    // Kills (SIGKILL) what our agents that have ended, of `groups`, forked
    // and that still runs the agent: this user's processes in such an agent's
    // process group whose argument list runs it. Each gets the grace time from
    // its agent's end to end by itself (it may end with its agent), looked at
    // every workerPollPause; only one that outlives it is killed, and one that
    // ended meanwhile is neither killed nor named. `processes` is the list of
    // processes taken after those agents ended.
    static QCoro::Task<WorkersEnd> endWorkersOfEndedAgents(QPointer<VoiceWebRTCStackManager> self, QList<qint64> groups,
                                                           QList<ProcessArguments> processes);
    // The workers in the list of each of those groups; the groups are seen to
    // (watched) from now on, and one with nothing left in it is forgotten.
    std::vector<GroupWorkers> workersOfEndedAgents(const QList<qint64> &groups,
                                                   const QList<ProcessArguments> &processes);
    // Drops the workers that have ended and kills those whose grace is over;
    // what is left in `waiting` is still in its grace. One line for each
    // process signalled.
    QStringList endOutlivingWorkers(std::vector<GroupWorkers> &waiting);
    // Until the first of their graces ends, at least 1 ms.
    static std::chrono::milliseconds timeUntilAGraceEnds(const std::vector<GroupWorkers> &waiting);
    // The groups of our agents that have ended and that no end sees to.
    QList<qint64> unwatchedEndedGroups() const;
    // Those, and the group of the agent whose end was just seen.
    QList<qint64> groupsToEndAfter(qint64 agent);
    void unwatch(const QList<qint64> &groups);
    // The valid stray-agent patterns (invalid ones are logged).
    QList<QRegularExpression> killPatterns() const;
    // Ends (SIGTERM) the stray agents in the list (see killOrphanVoiceAgents);
    // one line for each process signalled.
    QStringList endStrayAgents(const QList<QRegularExpression> &patterns, const QList<ProcessArguments> &processes);
    // Ends (SIGTERM) this user's processes that run the agent, except the
    // children endChild is ending, then pauses; one line in the log for each
    // process signalled.
    QCoro::Task<void> killOrphanVoiceAgents(StepLog log, CancelToken token = {});
    QCoro::Task<void> clearAgentHeartbeat(CancelToken token = {});
    QCoro::Task<void> freePort(int port, CancelToken token = {});
    QCoro::Task<bool> gatewayHealthOK();
    QCoro::Task<bool> liveKitTCPOpen();
    // Runs its full length unless the token is cancelled.
    QCoro::Task<void> pause(std::chrono::milliseconds duration, CancelToken token = {});
    // Gives the reader of a stderr pipe a moment to reach the end of what an
    // exited child wrote (a log file holds it all already).
    QCoro::Task<void> settleTail(std::shared_ptr<ProcessStderrTail> tail);
    // SIGTERM now, SIGKILL when it is still running after the grace time.
    void endChild(std::unique_ptr<ChildProcess> child);

    LiveKitBinaryPlaces binaryPlaces() const;
    bool fail(const QString &message);
    void setLastMessage(const QString &text);
    void setReadyStatus(const VoiceReadyStatus &status);
    void setIsManaging(bool managing);

    VoiceStackOptions m_options;
    std::unique_ptr<DetachedWork> m_ownDetached;
    DetachedWork *m_detached = nullptr;

    bool m_isManaging = false;
    QString m_lastMessage;
    VoiceReadyStatus m_readyStatus;
    std::unique_ptr<ChildProcess> m_livekitProcess;
    std::unique_ptr<ChildProcess> m_agentProcess;
    std::shared_ptr<ProcessStderrTail> m_livekitStderrTail;
    std::shared_ptr<ProcessStderrTail> m_agentStderrTail;

    // The children endChild asked to end, while they are still this app's
    // children (pruned at each clearing of stray agents).
    QSet<qint64> m_endingChildren;
    // A process group one of our agents leads (each agent starts one, with
    // its own id), while anything may still run in it.
    struct AgentGroup {
        // When its agent ended; none while the agent runs.
        std::optional<Clock::time_point> agentEnded;
        // An end sees to its workers (the agent's own, or a clearing of
        // stray agents): no other takes them on meanwhile.
        bool watched = false;
        // The workers already killed.
        QSet<qint64> killed;
    };
    QHash<qint64, AgentGroup> m_agentGroups;

    // One step at a time.
    StepTurns m_turns;
};

} // namespace velk
