#include "VoiceWebRTCStackManager.h"

#include "VoiceAgentCommand.h"
#include "VoiceLog.h"

#include "common/ChildProcess.h"
#include "common/Http.h"
#include "common/TcpReach.h"
#include "gatewayapi/HealthResponse.h"
#include "gatewayapi/VoiceReadyReply.h"
#include "services/process/PortListeners.h"
#include "services/process/ServiceLog.h"
#include "services/process/StderrTail.h"
#include "services/process/UserProcesses.h"
#include "services/secrets/KeySource.h"
#include "services/secrets/VELKAppSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>

Q_LOGGING_CATEGORY(lcVoice, "velk.voice")

namespace velk {

namespace {

constexpr int kHintChars = 160;
constexpr std::chrono::milliseconds kTailSettle{500};
constexpr std::chrono::milliseconds kTailSettleStep{20};

std::chrono::milliseconds scaledTime(std::chrono::milliseconds time, double factor)
{
    return std::chrono::milliseconds(std::max<qint64>(1, qint64(std::llround(double(time.count()) * factor))));
}

// Log lines, outside the coroutines (GCC 12 trips over the logging macros in
// coroutine bodies under the sanitizers).
void logIgnoredTerm(qint64 pid)
{
    qCWarning(lcVoice).noquote() << "process" << pid << "ignored SIGTERM; killing it";
}

// The line the check's log gets too: held keys masked.
void logStrayAgent(const QString &signalledLine)
{
    qCInfo(lcVoice).noquote() << "stray voice agent:" << signalledLine;
}

// Without its log file a service's standard error goes to a pipe: the
// check's log says so.
void logFileMissing(const ServiceLog &log, StepLog stepLog)
{
    if (log.isOpen())
        return;
    qCWarning(lcVoice).noquote() << log.error();
    stepLog.append(log.error());
}

void logAgentWorker(const QString &signalledLine)
{
    qCInfo(lcVoice).noquote() << "worker of an ended voice agent:" << signalledLine;
}

void logBadPattern(const QString &pattern)
{
    qCWarning(lcVoice).noquote() << "stray agent pattern ignored (not a valid expression):" << pattern;
}

void logFreeing(int port, const PortFreeing &freeing)
{
    if (!freeing.error.isEmpty())
        qCWarning(lcVoice).noquote() << "port" << port << "not freed:" << freeing.error;
    if (!freeing.spared.isEmpty())
        qCInfo(lcVoice).noquote() << "port" << port
                                  << "listeners left alone (this process or another user):" << freeing.spared;
}

// White space and line breaks trimmed off both ends.
QString trimmedKey(const QString &key)
{
    return key.trimmed();
}

} // namespace

VoiceStackBounds VoiceStackBounds::scaled(double factor) const
{
    VoiceStackBounds b = *this;
    for (auto *time :
         {&b.second,          &b.healthTimeout,  &b.readyTimeout,    &b.connectTimeout,    &b.offlineTimeout,
          &b.firstReadyPause, &b.readyPauseStep, &b.readyPauseCap,   &b.sfuPollPause,      &b.gatewayPollPause,
          &b.replacePause,    &b.freePortSettle, &b.orphanPause,     &b.agentPollPause,    &b.recyclePause,
          &b.stopPause,       &b.terminateGrace, &b.workerPollPause, &b.fetch.fetchScript, &b.fetch.install})
        *time = scaledTime(*time, factor);
    return b;
}

VoiceWebRTCStackManager::VoiceWebRTCStackManager(VoiceStackOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_livekitStderrTail(std::make_shared<ProcessStderrTail>()),
      m_agentStderrTail(std::make_shared<ProcessStderrTail>())
{
    if (m_options.detached) {
        m_detached = m_options.detached;
    } else {
        m_ownDetached = std::make_unique<DetachedWork>();
        m_detached = m_ownDetached.get();
    }
    if (!m_options.keys)
        m_options.keys = std::make_shared<SecretsFileKeys>();
    if (m_options.appSupportDir.isEmpty())
        m_options.appSupportDir = VELKAppSupport::directory();
}

// The children are left running: only stop() and the agent's own steps end them.
VoiceWebRTCStackManager::~VoiceWebRTCStackManager() = default;

QString VoiceWebRTCStackManager::gatewayBaseURL() const
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(m_options.gatewayPort);
}

qint64 VoiceWebRTCStackManager::sfuProcessId() const
{
    return m_livekitProcess ? m_livekitProcess->pid() : 0;
}

qint64 VoiceWebRTCStackManager::agentProcessId() const
{
    return m_agentProcess ? m_agentProcess->pid() : 0;
}

int VoiceWebRTCStackManager::deadlineSeconds(double maxWaitSeconds)
{
    if (!std::isfinite(maxWaitSeconds))
        return 1;
    // Past a day nobody waits; the clamp keeps the conversion defined.
    return int(std::clamp(std::ceil(maxWaitSeconds), 1.0, 86400.0));
}

QString VoiceWebRTCStackManager::agentFailureHint() const
{
    return ProcessStderrTail::summarize(m_agentStderrTail->text(), kHintChars);
}

// ---------------------------------------------------------------- operations

QCoro::Task<bool> VoiceWebRTCStackManager::ensureStack(QString openaiKey, double maxWaitSeconds, CancelToken token,
                                                       StepLog log)
{
    co_await m_turns.take();
    TurnGuard guard{this};
    co_return co_await ensureStackStep(std::move(openaiKey), maxWaitSeconds, std::move(token), std::move(log));
}

QCoro::Task<bool> VoiceWebRTCStackManager::recycleAgent(QString openaiKey, double maxWaitSeconds, CancelToken token,
                                                        StepLog log)
{
    co_await m_turns.take();
    TurnGuard guard{this};
    co_return co_await recycleStep(std::move(openaiKey), maxWaitSeconds, std::move(token), std::move(log));
}

QCoro::Task<void> VoiceWebRTCStackManager::stop(bool gracefully, CancelToken token, StepLog log)
{
    co_await m_turns.take();
    TurnGuard guard{this};
    co_await stopStep(gracefully, std::move(token), std::move(log));
}

// ---------------------------------------------------------------- readiness

QCoro::Task<std::optional<VoiceReadyStatus>> VoiceWebRTCStackManager::fetchReady()
{
    HttpRequest request = voiceReadyRequest(gatewayBaseURL(), m_options.bounds.readyTimeout);
    std::optional<HttpReply> reply;
    try {
        reply = co_await httpSend(std::move(request));
    } catch (...) {
        co_return std::nullopt;
    }
    if (reply->status != 200)
        co_return std::nullopt;
    std::optional<VoiceReadyStatus> status;
    try {
        status = decodeVoiceReady(reply->body);
    } catch (const VoiceReadyDecodeError &) {
        co_return std::nullopt;
    }
    setReadyStatus(*status);
    co_return status;
}

QCoro::Task<bool> VoiceWebRTCStackManager::ensureStackStep(QString openaiKey, double maxWaitSeconds, CancelToken token,
                                                           StepLog log)
{
    const VoiceStackBounds &bounds = m_options.bounds;
    const QString key = trimmedKey(openaiKey);
    if (key.isEmpty())
        co_return fail(QStringLiteral("OpenAI API key not configured"));
    const Clock::time_point deadline = Clock::now() + deadlineSeconds(maxWaitSeconds) * bounds.second;
    setLastMessage(QStringLiteral("Starting WebRTC\u2026"));
    if (!co_await gatewayHealthOK())
        co_return fail(QStringLiteral("Duvo gateway is not running"));

    // Already up: an agent of ours runs, the gateway says ready, the SFU accepts.
    const std::optional<VoiceReadyStatus> current = co_await fetchReady();
    bool alreadyUp = current && current->ready && m_agentProcess && m_agentProcess->isRunning();
    if (alreadyUp)
        alreadyUp = co_await liveKitTCPOpen();
    if (alreadyUp) {
        setLastMessage(QStringLiteral("WebRTC gateway ready"));
        setIsManaging(m_livekitProcess || m_agentProcess);
        co_return true;
    }

    if (!co_await ensureLiveKitServer(deadline, token, log))
        co_return false;
    if (!co_await ensureVoiceAgent(key, deadline, log))
        co_return false;

    const QString readyText = QStringLiteral("WebRTC gateway ready");
    const QString notReadyText = QStringLiteral("WebRTC stack not ready");
    co_return co_await waitUntilReady(deadline, readyText, notReadyText);
}

QCoro::Task<bool> VoiceWebRTCStackManager::recycleStep(QString openaiKey, double maxWaitSeconds, CancelToken token,
                                                       StepLog log)
{
    const VoiceStackBounds &bounds = m_options.bounds;
    const QString key = trimmedKey(openaiKey);
    if (key.isEmpty()) {
        // Nothing is stopped and the readiness stays as it was.
        setLastMessage(QStringLiteral("OpenAI API key not configured"));
        co_return false;
    }
    setLastMessage(QStringLiteral("Recycling voice agent\u2026"));
    terminateOwnedAgent();
    co_await killOrphanVoiceAgents(log);
    co_await freePort(m_options.agentPort);
    co_await clearAgentHeartbeat();
    co_await pause(bounds.recyclePause);

    const Clock::time_point deadline = Clock::now() + deadlineSeconds(maxWaitSeconds) * bounds.second;
    if (!co_await gatewayHealthOK())
        co_return fail(QStringLiteral("Duvo gateway is not running"));
    if (!co_await ensureLiveKitServer(deadline, token, log))
        co_return false;
    if (!co_await ensureVoiceAgent(key, deadline, log))
        co_return false;

    const QString readyText = QStringLiteral("Voice agent recycled");
    const QString notReadyText = QStringLiteral("Voice agent recycle timed out");
    co_return co_await waitUntilReady(deadline, readyText, notReadyText);
}

QCoro::Task<bool> VoiceWebRTCStackManager::waitUntilReady(Clock::time_point deadline, QString readyText,
                                                          QString notReadyText)
{
    const VoiceStackBounds &bounds = m_options.bounds;
    std::chrono::milliseconds interval = bounds.firstReadyPause;
    while (Clock::now() < deadline) {
        const std::optional<VoiceReadyStatus> status = co_await fetchReady();
        if (status && status->ready) {
            setLastMessage(readyText);
            setIsManaging(true);
            co_return true;
        }
        setLastMessage(m_readyStatus.summary());
        co_await pause(interval);
        interval = std::min(interval, bounds.readyPauseCap) + bounds.readyPauseStep;
    }
    // The gateway's own words when it gave any.
    setLastMessage(m_readyStatus.detail.isEmpty() ? notReadyText : m_readyStatus.detail);
    co_return false;
}

QCoro::Task<void> VoiceWebRTCStackManager::stopStep(bool gracefully, CancelToken token, StepLog log)
{
    // The text read so far stays in the tails.
    m_agentStderrTail->stopDraining();
    m_livekitStderrTail->stopDraining();
    const std::shared_ptr<AgentEnd> agentEnd = terminateOwnedAgent();
    co_await killOrphanVoiceAgents(log, token);
    if (m_livekitProcess)
        endChild(std::move(m_livekitProcess));
    co_await freePort(m_options.sfuPort, token);
    co_await freePort(m_options.agentPort, token);
    co_await clearAgentHeartbeat(token);
    co_await pause(m_options.bounds.stopPause, token);
    // The agent and what it forked are gone before the stop returns, unless
    // its caller gave up first (the follow-up still ends them then).
    if (agentEnd && !agentEnd->ended.isFired()) {
        WaitAny wait;
        wait.onTrigger(&agentEnd->ended, 0).onCancel(token, 1);
        co_await wait;
    }
    if (agentEnd) {
        for (const QString &line : agentEnd->lines)
            log.append(line);
    }
    setIsManaging(false);
    setReadyStatus(VoiceReadyStatus::empty());
    if (gracefully)
        setLastMessage(QStringLiteral("WebRTC stack stopped"));
}

// ---------------------------------------------------------------- SFU server

QCoro::Task<bool> VoiceWebRTCStackManager::ensureLiveKitServer(Clock::time_point deadline, CancelToken token,
                                                               StepLog log)
{
    const VoiceStackBounds &bounds = m_options.bounds;
    const QString port = QString::number(m_options.sfuPort);

    if (m_livekitProcess && m_livekitProcess->isRunning()) {
        if (co_await liveKitTCPOpen()) {
            setLastMessage(QStringLiteral("LiveKit SFU already running"));
            co_return true;
        }
    }
    // An own server that runs but does not accept stays held (and is
    // replaced below); one that ended is dropped.
    if (m_livekitProcess && !m_livekitProcess->isRunning())
        m_livekitProcess.reset();

    if (co_await liveKitTCPOpen()) {
        const std::optional<VoiceReadyStatus> status = co_await fetchReady();
        if (status && status->livekitReachable) {
            setLastMessage(QStringLiteral("LiveKit SFU already running"));
            co_return true;
        }
        setLastMessage(QStringLiteral("Replacing LiveKit listener on port ") + port + QStringLiteral("\u2026"));
        co_await freePort(m_options.sfuPort);
        co_await pause(bounds.replacePause);
    }

    if (Clock::now() >= deadline)
        co_return fail(QStringLiteral("LiveKit SFU start timed out"));

    const std::optional<QString> executable = co_await resolveOrFetchLiveKitBinary(token);
    if (!executable)
        co_return fail(QStringLiteral(
            "livekit-server not found \u2014 run scripts/fetch-livekit-server.sh or brew install livekit"));

    co_await freePort(m_options.sfuPort);

    m_livekitStderrTail->stopDraining();
    m_livekitStderrTail = std::make_shared<ProcessStderrTail>();
    ServiceLog output = ServiceLog::startAfresh(QLatin1String(ServiceLog::kSfu));
    logFileMissing(output, log);
    ChildProcessSpec childSpec;
    childSpec.program = *executable;
    childSpec.arguments = {QStringLiteral("--dev")};
    childSpec.environment = {{QStringLiteral("LIVEKIT_LOG_LEVEL"), QStringLiteral("info")}};
    output.route(childSpec);
    auto child = std::make_unique<ChildProcess>();
    if (!child->start(childSpec))
        co_return fail(QStringLiteral("Failed to start LiveKit: ") + child->errorString());
    m_livekitStderrTail->startDraining(output.takeTailDescriptor(*child));
    // A former own server that never accepted is ended before it is replaced.
    if (m_livekitProcess)
        endChild(std::move(m_livekitProcess));
    m_livekitProcess = std::move(child);
    const qint64 launched = m_livekitProcess->pid();
    setLastMessage(QStringLiteral("Starting LiveKit SFU\u2026"));

    // Up after two consecutive accepted connects.
    bool previousOpen = false;
    for (;;) {
        if (Clock::now() >= deadline)
            co_return fail(QStringLiteral("LiveKit SFU did not become reachable"));
        co_await pause(bounds.sfuPollPause);
        if (!m_livekitProcess || m_livekitProcess->pid() != launched || !m_livekitProcess->isRunning()) {
            co_await settleTail(m_livekitStderrTail);
            const QString summary = ProcessStderrTail::summarize(m_livekitStderrTail->text(), kHintChars);
            if (m_livekitProcess && m_livekitProcess->pid() == launched)
                m_livekitProcess.reset();
            co_return fail(summary.isEmpty() ? QStringLiteral("LiveKit SFU exited early")
                                             : QStringLiteral("LiveKit SFU exited early: ") + summary);
        }
        const bool open = co_await liveKitTCPOpen();
        if (open && previousOpen)
            break;
        previousOpen = open;
    }

    // Usable once the gateway reaches it.
    for (;;) {
        if (Clock::now() >= deadline) {
            const bool gatewayUp = co_await gatewayHealthOK();
            co_return fail(gatewayUp
                               ? QStringLiteral("LiveKit SFU up but gateway cannot reach it \u2014 recycling keys")
                               : QStringLiteral("Duvo gateway is not running"));
        }
        const std::optional<VoiceReadyStatus> status = co_await fetchReady();
        if (status && status->livekitReachable) {
            setLastMessage(QStringLiteral("LiveKit SFU started"));
            co_return true;
        }
        if (!co_await gatewayHealthOK())
            co_return fail(QStringLiteral("Duvo gateway is not running"));
        setLastMessage(QStringLiteral("Waiting for gateway LiveKit\u2026"));
        co_await pause(bounds.gatewayPollPause);
    }
}

LiveKitBinaryPlaces VoiceWebRTCStackManager::binaryPlaces() const
{
    LiveKitBinaryPlaces places;
    places.resourceFolder = m_options.locations.resourceFolder;
    places.appSupportDir = m_options.appSupportDir;
    places.systemPaths = m_options.systemBinaryPaths;
    places.searchPath = m_options.searchPath;
    places.brewPaths = m_options.brewPaths;
    // The checkout's root (two folders above its services/velk-api), then
    // the developer's documents folder.
    if (const auto apiRoot = VoiceAgent::monorepoAPIRoot(m_options.locations))
        places.scriptRoots << QDir::cleanPath(*apiRoot + QStringLiteral("/../.."));
    if (!m_options.locations.homeFolder.isEmpty())
        places.scriptRoots
            << QDir(m_options.locations.homeFolder).absoluteFilePath(QStringLiteral("Documents/Hollis/Projects/VELK"));
    return places;
}

QCoro::Task<std::optional<QString>> VoiceWebRTCStackManager::resolveOrFetchLiveKitBinary(CancelToken token)
{
    QPointer<VoiceWebRTCStackManager> self(this);
    const LiveKitBinaryPlaces places = binaryPlaces();
    const LiveKitFetchLimits limits = m_options.bounds.fetch;
    const std::function<void(const QString &)> progress = [self](const QString &text) {
        if (self)
            self->setLastMessage(text);
    };
    co_return co_await LiveKitBinary::resolveOrFetch(places, limits, token, progress);
}

// ---------------------------------------------------------------- voice agent

QCoro::Task<bool> VoiceWebRTCStackManager::ensureVoiceAgent(QString openaiKey, Clock::time_point deadline, StepLog log)
{
    const VoiceStackBounds &bounds = m_options.bounds;
    if (m_agentProcess && m_agentProcess->isRunning()) {
        const std::optional<VoiceReadyStatus> status = co_await fetchReady();
        if (status && status->agentReady) {
            setLastMessage(QStringLiteral("Voice agent already ready"));
            co_return true;
        }
    }
    if (m_agentProcess && !m_agentProcess->isRunning())
        m_agentProcess.reset();

    terminateOwnedAgent();
    co_await killOrphanVoiceAgents(log);
    co_await freePort(m_options.agentPort);

    if (Clock::now() >= deadline)
        co_return fail(QStringLiteral("Voice agent start timed out"));
    const std::optional<AgentLaunch> launch = VoiceAgent::resolveLaunch(m_options.locations);
    if (!launch)
        co_return fail(QStringLiteral("Voice agent not found (gateway bundle or services/velk-api)"));

    m_agentStderrTail->stopDraining();
    m_agentStderrTail = std::make_shared<ProcessStderrTail>();
    ServiceLog output = ServiceLog::startAfresh(QLatin1String(ServiceLog::kAgent));
    logFileMissing(output, log);
    AgentEnvironmentInputs inputs;
    inputs.openaiKey = openaiKey;
    inputs.gatewayPort = m_options.gatewayPort;
    inputs.sfuPort = m_options.sfuPort;
    inputs.avatarKey = m_options.keys->heyGen();
    ChildProcessSpec childSpec;
    childSpec.program = launch->executable;
    childSpec.arguments = launch->arguments;
    childSpec.workingDirectory = launch->workingDirectory;
    childSpec.environment = VoiceAgent::environment(VoiceAgent::withAvatarSettings(inputs));
    output.route(childSpec);
    // A group of its own: what it forks can be told by its group also once
    // the agent has ended and the rest were handed to another parent.
    childSpec.ownProcessGroup = true;
    auto child = std::make_unique<ChildProcess>();
    if (!child->start(childSpec))
        co_return fail(QStringLiteral("Failed to start voice agent: ") + child->errorString());
    m_agentStderrTail->startDraining(output.takeTailDescriptor(*child));
    const qint64 launched = child->pid();
    m_agentGroups.insert(launched, AgentGroup{});
    connect(child.get(), &ChildProcess::finished, this, [this, launched] {
        if (const auto group = m_agentGroups.find(launched); group != m_agentGroups.end())
            group->agentEnded = Clock::now();
    });
    m_agentProcess = std::move(child);
    setLastMessage(QStringLiteral("Starting voice agent\u2026"));

    while (Clock::now() < deadline) {
        co_await pause(bounds.agentPollPause);
        const std::optional<VoiceReadyStatus> status = co_await fetchReady();
        if (status && status->agentReady) {
            setLastMessage(QStringLiteral("Voice agent ready"));
            co_return true;
        }
        if (m_agentProcess && m_agentProcess->pid() == launched && m_agentProcess->isRunning()) {
            setLastMessage(QStringLiteral("Starting voice agent\u2026"));
            continue;
        }
        co_await settleTail(m_agentStderrTail);
        const QString summary = ProcessStderrTail::summarize(m_agentStderrTail->text(), kHintChars);
        if (m_agentProcess && m_agentProcess->pid() == launched)
            m_agentProcess.reset();
        co_return fail(summary.isEmpty() ? QStringLiteral("Voice agent exited early")
                                         : QStringLiteral("Voice agent failed: ") + summary);
    }
    // Left running and held: the next call looks at it again.
    co_return fail(QStringLiteral("Voice agent worker offline (no recent heartbeat)"));
}

std::shared_ptr<VoiceWebRTCStackManager::AgentEnd> VoiceWebRTCStackManager::terminateOwnedAgent()
{
    m_agentStderrTail->stopDraining();
    return endAgent(std::move(m_agentProcess));
}

std::shared_ptr<VoiceWebRTCStackManager::AgentEnd>
VoiceWebRTCStackManager::endAgent(std::unique_ptr<ChildProcess> agent)
{
    if (!agent || !agent->isRunning())
        return nullptr;
    m_endingChildren.insert(agent->pid());
    // Its end sees to its workers too.
    if (const auto group = m_agentGroups.find(agent->pid()); group != m_agentGroups.end())
        group->watched = true;
    agent->terminate();
    auto end = std::make_shared<AgentEnd>();
    m_detached->start(
        awaitAgentEnd(QPointer<VoiceWebRTCStackManager>(this), std::move(agent), m_options.bounds.terminateGrace, end));
    return end;
}

QCoro::Task<void> VoiceWebRTCStackManager::awaitAgentEnd(QPointer<VoiceWebRTCStackManager> self,
                                                         std::unique_ptr<ChildProcess> agent,
                                                         std::chrono::milliseconds grace, std::shared_ptr<AgentEnd> end)
{
    const qint64 group = agent->pid();
    co_await endAfterGrace(std::move(agent), grace, &logIgnoredTerm);
    if (self) {
        // Taken once the agent has ended: what runs in its group now is what it left.
        const QList<ProcessArguments> processes = co_await UserProcesses::listOffThread();
        if (self) {
            const QList<qint64> groups = self->groupsToEndAfter(group);
            const WorkersEnd workers = co_await endWorkersOfEndedAgents(self, groups, processes);
            end->lines = workers.lines;
        }
    }
    end->ended.fire();
}

QList<qint64> VoiceWebRTCStackManager::unwatchedEndedGroups() const
{
    QList<qint64> groups;
    for (auto it = m_agentGroups.cbegin(); it != m_agentGroups.cend(); ++it) {
        if (it->agentEnded && !it->watched)
            groups << it.key();
    }
    return groups;
}

QList<qint64> VoiceWebRTCStackManager::groupsToEndAfter(qint64 agent)
{
    QList<qint64> groups = unwatchedEndedGroups();
    if (const auto group = m_agentGroups.find(agent); group != m_agentGroups.end()) {
        // Its exit was noted as it came; here only if that was missed.
        if (!group->agentEnded)
            group->agentEnded = Clock::now();
        groups << agent;
    }
    return groups;
}

QCoro::Task<VoiceWebRTCStackManager::WorkersEnd>
VoiceWebRTCStackManager::endWorkersOfEndedAgents(QPointer<VoiceWebRTCStackManager> self, QList<qint64> groups,
                                                 QList<ProcessArguments> processes)
{
    WorkersEnd end;
    if (!self)
        co_return end;
    std::vector<GroupWorkers> waiting = self->workersOfEndedAgents(groups, processes);
    const std::chrono::milliseconds poll = self->m_options.bounds.workerPollPause;
    // The wait runs its length: the workers are seen to also after a caller gave up.
    const CancelToken never;
    for (;;) {
        end.lines << self->endOutlivingWorkers(waiting);
        if (waiting.empty())
            break;
        const std::chrono::milliseconds rest = timeUntilAGraceEnds(waiting);
        const std::chrono::milliseconds pauseFor = std::min(poll, rest);
        end.waited = true;
        co_await sleepUnlessCancelled(pauseFor, never);
        if (!self)
            co_return end;
    }
    self->unwatch(groups);
    co_return end;
}

std::vector<VoiceWebRTCStackManager::GroupWorkers>
VoiceWebRTCStackManager::workersOfEndedAgents(const QList<qint64> &groups, const QList<ProcessArguments> &processes)
{
    std::vector<GroupWorkers> found;
    for (const qint64 group : groups) {
        const auto it = m_agentGroups.find(group);
        if (it == m_agentGroups.end() || !it->agentEnded)
            continue;
        it->watched = true;
        GroupWorkers workers{group, *it->agentEnded + m_options.bounds.terminateGrace, {}};
        bool anyLeft = false;
        for (const ProcessArguments &process : processes) {
            if (process.group != group)
                continue;
            anyLeft = true;
            if (!it->killed.contains(process.pid) && VoiceAgent::runsVoiceAgent(process.arguments))
                workers.workers << process;
        }
        // A group with nothing left in it is done with.
        if (!anyLeft)
            m_agentGroups.erase(it);
        else if (!workers.workers.isEmpty())
            found.push_back(std::move(workers));
    }
    return found;
}

QStringList VoiceWebRTCStackManager::endOutlivingWorkers(std::vector<GroupWorkers> &waiting)
{
    const std::function<bool(const QStringList &)> runsAgent = [](const QStringList &arguments) {
        return VoiceAgent::runsVoiceAgent(arguments);
    };
    QStringList lines;
    const Clock::time_point now = Clock::now();
    for (auto it = waiting.begin(); it != waiting.end();) {
        // One that has ended meanwhile, by itself or with its agent, is left be.
        it->workers.removeIf(
            [&runsAgent](const ProcessArguments &worker) { return !runsAgent(UserProcesses::arguments(worker.pid)); });
        if (!it->workers.isEmpty() && now >= it->graceEnd) {
            const auto group = m_agentGroups.find(it->group);
            QSet<qint64> killedHere;
            QSet<qint64> &killed = group != m_agentGroups.end() ? group->killed : killedHere;
            const QStringList heldKeys = m_options.keys->heldKeys();
            for (const ProcessArguments &worker : std::as_const(it->workers)) {
                if (killed.contains(worker.pid) || !UserProcesses::signalIf(worker.pid, SIGKILL, runsAgent))
                    continue;
                killed.insert(worker.pid);
                const QString line = UserProcesses::signalledLine(QStringLiteral("SIGKILL to our voice agent's worker"),
                                                                  worker, heldKeys);
                logAgentWorker(line);
                lines << line;
            }
            it->workers.clear();
        }
        if (it->workers.isEmpty())
            it = waiting.erase(it);
        else
            ++it;
    }
    return lines;
}

std::chrono::milliseconds VoiceWebRTCStackManager::timeUntilAGraceEnds(const std::vector<GroupWorkers> &waiting)
{
    Clock::time_point first = Clock::time_point::max();
    for (const GroupWorkers &workers : waiting)
        first = std::min(first, workers.graceEnd);
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
    return std::max(rest, std::chrono::milliseconds(1));
}

void VoiceWebRTCStackManager::unwatch(const QList<qint64> &groups)
{
    for (const qint64 group : groups) {
        if (const auto it = m_agentGroups.find(group); it != m_agentGroups.end())
            it->watched = false;
    }
}

QList<QRegularExpression> VoiceWebRTCStackManager::killPatterns() const
{
    QList<QRegularExpression> patterns;
    for (const QString &pattern : m_options.agentKillPatterns) {
        const QRegularExpression expression(pattern);
        if (expression.isValid())
            patterns << expression;
        else
            logBadPattern(pattern);
    }
    return patterns;
}

QStringList VoiceWebRTCStackManager::endStrayAgents(const QList<QRegularExpression> &patterns,
                                                    const QList<ProcessArguments> &processes)
{
    QStringList lines;
    const auto matchesAPattern = [&patterns](const QStringList &arguments) {
        const QString commandLine = arguments.join(QLatin1Char(' '));
        return std::any_of(patterns.begin(), patterns.end(), [&commandLine](const QRegularExpression &pattern) {
            return pattern.match(commandLine).hasMatch();
        });
    };
    const std::function<bool(const QStringList &)> isStrayAgent = [&matchesAPattern](const QStringList &arguments) {
        return matchesAPattern(arguments) && VoiceAgent::runsVoiceAgent(arguments);
    };
    const QStringList heldKeys = m_options.keys->heldKeys();
    const qint64 ownPid = QCoreApplication::applicationPid();
    // The children this manager is ending (an agent it just terminated,
    // still in its grace time) are no strays: endChild sees to them.
    QSet<qint64> ending;
    for (const ProcessArguments &process : processes) {
        if (process.parent == ownPid && m_endingChildren.contains(process.pid))
            ending.insert(process.pid);
    }
    // Nor is what one of our agents forked (a worker that keeps the
    // agent's command line): it ends with its agent.
    QSet<qint64> ownAgents = m_endingChildren;
    if (m_agentProcess && m_agentProcess->isRunning())
        ownAgents.insert(m_agentProcess->pid());
    QHash<qint64, qint64> parents;
    for (const ProcessArguments &process : processes)
        parents.insert(process.pid, process.parent);
    const auto forkedByOwnAgent = [&](qint64 pid) {
        for (int depth = 0; depth < 64 && pid > 1; ++depth) {
            pid = parents.value(pid, 0);
            if (ownAgents.contains(pid))
                return true;
        }
        return false;
    };
    m_endingChildren = ending;
    for (const ProcessArguments &process : processes) {
        if (ending.contains(process.pid) || forkedByOwnAgent(process.pid) || m_agentGroups.contains(process.group))
            continue;
        if (isStrayAgent(process.arguments) && UserProcesses::terminateIf(process.pid, isStrayAgent)) {
            const QString line = UserProcesses::signalledLine(QStringLiteral("SIGTERM"), process, heldKeys);
            logStrayAgent(line);
            lines << line;
        }
    }
    return lines;
}

QCoro::Task<void> VoiceWebRTCStackManager::killOrphanVoiceAgents(StepLog log, CancelToken token)
{
    // The patterns pick candidates among this user's processes, as pkill -f
    // would; only a process whose argument list runs the agent is ended, never
    // one that merely names it (an editor, a pager, tail on the agent's log).
    const QList<QRegularExpression> patterns = killPatterns();
    const QList<qint64> endedGroups = unwatchedEndedGroups();
    if (!patterns.isEmpty() || !endedGroups.isEmpty()) {
        // Read off the GUI thread: thousands of processes take a while.
        QList<ProcessArguments> processes = co_await UserProcesses::listOffThread();
        // What our ended agents forked is theirs, not a stray: it is ended
        // here, by the same rule as when the agent's end is seen.
        if (!endedGroups.isEmpty()) {
            const QPointer<VoiceWebRTCStackManager> self(this);
            const WorkersEnd workers = co_await endWorkersOfEndedAgents(self, endedGroups, processes);
            for (const QString &line : workers.lines)
                log.append(line);
            // After a wait for them, the list is out of date.
            if (workers.waited)
                processes = co_await UserProcesses::listOffThread();
        }
        if (!patterns.isEmpty()) {
            const QStringList strays = endStrayAgents(patterns, processes);
            for (const QString &line : strays)
                log.append(line);
        }
    }
    co_await pause(m_options.bounds.orphanPause, token);
}

QCoro::Task<void> VoiceWebRTCStackManager::clearAgentHeartbeat(CancelToken token)
{
    HttpRequest request;
    request.method = "POST";
    request.url = gatewayBaseURL() + QStringLiteral("/voice/agent/offline");
    request.timeout = m_options.bounds.offlineTimeout;
    request.maxBodyBytes = 64 * 1024;
    setJsonBody(request, QJsonObject());
    try {
        co_await httpSend(std::move(request), token);
    } catch (...) {
        // The answer does not matter.
    }
}

QCoro::Task<void> VoiceWebRTCStackManager::freePort(int port, CancelToken token)
{
    const PortFreeing freeing = co_await PortListeners::freeListenPort(port, m_options.bounds.freePortSettle, token);
    logFreeing(port, freeing);
}

QCoro::Task<bool> VoiceWebRTCStackManager::gatewayHealthOK()
{
    const std::optional<HttpReply> reply = co_await fetchGatewayHealth(gatewayBaseURL(),
                                                                       m_options.bounds.healthTimeout);
    co_return reply.has_value();
}

QCoro::Task<bool> VoiceWebRTCStackManager::liveKitTCPOpen()
{
    TcpReachRequest request;
    request.host = QStringLiteral("127.0.0.1");
    request.port = m_options.sfuPort;
    request.lookup = TcpLookup::NumericIPv4;
    request.timeout = m_options.bounds.connectTimeout;
    const TcpReachOutcome outcome = co_await tcpReach(std::move(request));
    co_return outcome.connected();
}

QCoro::Task<void> VoiceWebRTCStackManager::pause(std::chrono::milliseconds duration, CancelToken token)
{
    // The start loops pass no token: they end by success, failure or their
    // deadline. A stop's pauses end once its caller gave up.
    co_await sleepUnlessCancelled(duration, token);
}

QCoro::Task<void> VoiceWebRTCStackManager::settleTail(std::shared_ptr<ProcessStderrTail> tail)
{
    for (auto waited = std::chrono::milliseconds(0); tail->readsPipe() && tail->isDraining() && waited < kTailSettle;
         waited += kTailSettleStep)
        co_await pause(kTailSettleStep);
}

void VoiceWebRTCStackManager::endChild(std::unique_ptr<ChildProcess> child)
{
    if (!child || !child->isRunning())
        return;
    m_endingChildren.insert(child->pid());
    child->terminate();
    m_detached->start(endAfterGrace(std::move(child), m_options.bounds.terminateGrace, &logIgnoredTerm));
}

// ---------------------------------------------------------------- published state

bool VoiceWebRTCStackManager::fail(const QString &message)
{
    setLastMessage(message);
    setReadyStatus(VoiceReadyStatus::failure(message));
    return false;
}

void VoiceWebRTCStackManager::setLastMessage(const QString &text)
{
    if (m_lastMessage == text)
        return;
    m_lastMessage = text;
    emit lastMessageChanged(text);
}

void VoiceWebRTCStackManager::setReadyStatus(const VoiceReadyStatus &status)
{
    m_readyStatus = status;
    emit readyStatusChanged();
}

void VoiceWebRTCStackManager::setIsManaging(bool managing)
{
    if (m_isManaging == managing)
        return;
    m_isManaging = managing;
    emit isManagingChanged(managing);
}

} // namespace velk
