#include "LocalGatewayManager.h"

#include "common/ChildProcess.h"
#include "common/Http.h"
#include "gatewayapi/HealthResponse.h"
#include "services/process/PortListeners.h"
#include "services/process/ServiceLog.h"
#include "services/process/StderrTail.h"
#include "services/secrets/KeySource.h"
#include "services/secrets/VELKAppSupport.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velk {

namespace {

Q_LOGGING_CATEGORY(lcGateway, "velk.gateway")

// Logged from a plain function: logging macros inside coroutine bodies have
// upset GCC 12 and the sanitizers.
void logIgnoredTerm(qint64 pid)
{
    qCWarning(lcGateway).noquote() << "gateway" << pid << "ignored SIGTERM; killing it";
}

// Without its log file the gateway's standard error goes to a pipe: the
// check's log says so.
void logFileMissing(const ServiceLog &log, StepLog stepLog)
{
    if (log.isOpen())
        return;
    qCWarning(lcGateway).noquote() << log.error();
    stepLog.append(log.error());
}

void logLaunch(qint64 pid, const char *step)
{
    qCInfo(lcGateway).noquote() << "gateway" << pid << "launched by" << step;
}

constexpr int kFatalSummaryChars = 160;

// How long a failure text waits for the stderr pipe of an exited child to
// reach its end: at most this many looks this far apart.
constexpr int kTailSettleLooks = 25;
constexpr std::chrono::milliseconds kTailSettlePause{20};

QString notFoundText()
{
    return QStringLiteral("VELK gateway not found (bundle Resources or services/velk-api)");
}

std::chrono::milliseconds scaledTime(std::chrono::milliseconds time, double factor)
{
    return std::chrono::milliseconds(std::max<qint64>(1, qint64(std::llround(double(time.count()) * factor))));
}

// The growing pause of the poll loops: first, first + step, … up to the cap.
class PollPauses {
public:
    explicit PollPauses(const GatewaySupervisorBounds &bounds) : m_bounds(bounds), m_next(bounds.firstPause) {}

    std::chrono::milliseconds take()
    {
        const auto current = m_next;
        m_next = std::min(m_next + m_bounds.pauseStep, m_bounds.maxPause);
        return current;
    }
    void reset() { m_next = m_bounds.firstPause; }

private:
    const GatewaySupervisorBounds &m_bounds;
    std::chrono::milliseconds m_next;
};

} // namespace

GatewaySupervisorBounds GatewaySupervisorBounds::scaled(double factor) const
{
    GatewaySupervisorBounds b = *this;
    for (auto *time :
         {&b.firstPause, &b.pauseStep, &b.maxPause, &b.reclaimCheckPause, &b.reclaimFinalPause, &b.freePortSettle,
          &b.terminateGrace, &b.healthTimeout, &b.connectTimeout, &b.compatibility.storeStats, &b.compatibility.route})
        *time = scaledTime(*time, factor);
    return b;
}

LocalGatewayManager::LocalGatewayManager(LocalGatewayManagerOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)),
      m_expectedBuild(m_options.expectedBuild.value_or(GatewayLaunching::expectedGatewayBuild())),
      m_stderrTail(std::make_shared<GatewayProcessStderrTail>())
{
    if (!m_options.keys)
        m_options.keys = std::make_shared<SecretsFileKeys>();
    if (m_options.detached) {
        m_detached = m_options.detached;
    } else {
        m_ownDetached = std::make_unique<DetachedWork>();
        m_detached = m_ownDetached.get();
    }
}

// The child is left running: only stop() ends it.
LocalGatewayManager::~LocalGatewayManager() = default;

QString LocalGatewayManager::baseURL() const
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(m_options.port);
}

qint64 LocalGatewayManager::processId() const
{
    return m_process ? m_process->pid() : 0;
}

// ---------------------------------------------------------------- operations

QCoro::Task<void> LocalGatewayManager::ensureRunning(CancelToken token, StepLog log)
{
    co_await m_turns.take();
    TurnGuard guard{this};
    m_stepToken = token;
    m_stepLog = log;
    co_await ensureRunningStep();
}

QCoro::Task<void> LocalGatewayManager::forceRestart(CancelToken token, StepLog log)
{
    co_await m_turns.take();
    TurnGuard guard{this};
    m_stepToken = token;
    m_stepLog = log;
    const QString port = QString::number(m_options.port);
    // Built as a named value: GCC 12 mishandles braced temporaries passed to a coroutine.
    const RestartTexts texts{"forceRestart", QStringLiteral("Force-restarting Duvo gateway\u2026"),
                             m_options.bounds.restartAttempts, QStringLiteral("Duvo gateway restarted on port ") + port,
                             QStringLiteral("Could not force-restart local gateway")};
    co_await restartStep(texts);
}

QCoro::Task<void> LocalGatewayManager::recycleForVoiceWebRTC(CancelToken token, StepLog log)
{
    co_await m_turns.take();
    TurnGuard guard{this};
    m_stepToken = token;
    m_stepLog = log;
    const QString port = QString::number(m_options.port);
    const RestartTexts texts{"recycleForVoiceWebRTC", QStringLiteral("Recycling gateway for WebRTC\u2026"),
                             m_options.bounds.webRTCAttempts,
                             QStringLiteral("Duvo gateway ready for WebRTC on port ") + port,
                             QStringLiteral("Could not recycle gateway for WebRTC")};
    co_await restartStep(texts);
}

QCoro::Task<void> LocalGatewayManager::stop()
{
    // Background checks begun before the stop stand down: their requests are
    // aborted, and as the stop takes a turn, none acts on the gateway after it.
    m_backgroundCancel.cancel();
    m_backgroundCancel = CancelSource();
    std::vector<std::shared_ptr<Trigger>> checks = std::exchange(m_backgroundChecks, {});
    {
        co_await m_turns.take();
        TurnGuard guard{this};
        co_await stopStep();
    }
    for (const std::shared_ptr<Trigger> &check : checks)
        co_await waitFired(check.get());
}

QCoro::Task<void> LocalGatewayManager::stopStep()
{
    // The text read so far stays, so a later failure text can still quote it.
    m_stderrTail->stopDraining();
    std::unique_ptr<ChildProcess> child = std::move(m_process);
    setIsManagingProcess(false);
    if (!child)
        co_return;
    auto ended = std::make_shared<Trigger>();
    endChild(std::move(child), ended);
    co_await waitFired(ended.get());
}

QCoro::Task<void> LocalGatewayManager::ensureRunningStep()
{
    const GatewaySupervisorBounds &bounds = m_options.bounds;
    const QString port = QString::number(m_options.port);
    const QString started = QStringLiteral("Duvo gateway started on port ") + port;
    const QString fallback = QStringLiteral(
        "Could not start local gateway \u2014 see docs/INSTALL.md or run ./scripts/dev-up.sh");

    if (co_await healthOK(m_stepToken)) {
        if (co_await gatewayBuildCompatible(m_stepToken)) {
            setLastMessage(QStringLiteral("Local gateway already running"));
            startBackgroundCheck();
            co_return;
        }
        setLastMessage(QStringLiteral("Recycling outdated local gateway\u2026"));
        co_await recyclePortListener();
    } else if (co_await portHasListener()) {
        setLastMessage(QStringLiteral("Reclaiming port ") + port + QStringLiteral("\u2026"));
        co_await recyclePortListener();
    }

    Launch launch = start("ensureRunning");
    bool retried = false;
    bool recycled = false;
    // Whether the port accepted connections when it was last looked at, after
    // the previous failed poll.
    bool listenedBefore = false;
    PollPauses pauses(bounds);
    for (int attempt = 0; attempt < bounds.startAttempts; ++attempt) {
        if (co_await healthOK(m_stepToken)) {
            if (co_await gatewayBuildCompatible(m_stepToken)) {
                setLastMessage(started);
                startBackgroundCheck();
                co_return;
            }
            if (recycled) {
                // A second wrong build is left running, without the route check.
                setLastMessage(started);
                co_return;
            }
            setLastMessage(QStringLiteral("Recycling incompatible local gateway\u2026"));
            co_await recyclePortListener();
            launch = start("ensureRunning, recycle for a wrong build");
            co_await pause(bounds.firstPause);
            recycled = true;
            listenedBefore = false;
            pauses.reset();
            continue;
        }
        if (!retried) {
            // Both are looked at, whatever the first says.
            const bool exited = processExited();
            const bool listening = co_await portHasListener();
            // Nothing to launch and nothing on the port: no poll can succeed.
            if (launch == Launch::NotFound && !listening) {
                setLastMessage(notFoundText());
                co_return;
            }
            // A listener counts once it was there before a poll that still
            // failed. One that shows only after the failed poll is most
            // likely the launched gateway that has just bound its port: it
            // gets the next poll rather than a second launch.
            if (exited || (listening && listenedBefore)) {
                setLastMessage(QStringLiteral("Retrying Duvo gateway on port ") + port + QStringLiteral("\u2026"));
                co_await recyclePortListener();
                launch = start("ensureRunning, retry");
                co_await pause(bounds.firstPause);
                retried = true;
                pauses.reset();
                continue;
            }
            listenedBefore = listening;
        } else if (launch == Launch::NotFound) {
            // The retry found nothing to launch.
            if (!co_await portHasListener()) {
                setLastMessage(notFoundText());
                co_return;
            }
        } else if (launch == Launch::Started && processExited()) {
            // The retry is spent and its gateway has exited too.
            co_await endWithFailure(fallback);
            co_return;
        }
        co_await pause(pauses.take());
    }
    co_await endWithFailure(fallback);
}

QCoro::Task<void> LocalGatewayManager::restartStep(RestartTexts texts)
{
    setLastMessage(texts.opening);
    co_await recyclePortListener();
    const Launch launch = start(texts.step);
    PollPauses pauses(m_options.bounds);
    for (int attempt = 0; attempt < texts.attempts; ++attempt) {
        if (co_await healthOK(m_stepToken)) {
            setLastMessage(texts.success);
            co_return;
        }
        // There is no retry: nothing to launch with a silent port, or a
        // gateway that has exited, ends the wait.
        if (launch == Launch::NotFound && !co_await portHasListener()) {
            setLastMessage(notFoundText());
            co_return;
        }
        if (launch == Launch::Started && processExited())
            break;
        co_await pause(pauses.take());
    }
    co_await endWithFailure(texts.fallback);
}

void LocalGatewayManager::startBackgroundCheck()
{
    std::erase_if(m_backgroundChecks, [](const std::shared_ptr<Trigger> &check) { return check->isFired(); });
    auto finished = std::make_shared<Trigger>();
    m_backgroundChecks.push_back(finished);
    m_detached->start(backgroundCheck(QPointer<LocalGatewayManager>(this), m_backgroundCancel.token(), finished));
}

QCoro::Task<void> LocalGatewayManager::backgroundCheck(QPointer<LocalGatewayManager> self, CancelToken token,
                                                       std::shared_ptr<Trigger> finished)
{
    try {
        co_await recycleIfAPIIncompatible(std::move(self), std::move(token));
    } catch (...) {
        // Ends like a check that stood down; it reports through lastMessage only.
    }
    finished->fire();
}

QCoro::Task<void> LocalGatewayManager::recycleIfAPIIncompatible(QPointer<LocalGatewayManager> self, CancelToken token)
{
    // The judgement holds only for the gateway it was made on: when another
    // step (a stop included) has acted on the gateway meanwhile, or a stop
    // cancelled the check, it ends silently.
    const quint64 seen = self ? self->m_turns.taken() : 0;
    if (!self || !co_await self->healthOK(token))
        co_return;
    if (!self || !co_await self->gatewayBuildCompatible(token))
        co_return;
    if (!self)
        co_return;
    const QString base = self->baseURL();
    const GatewayCompatibility::Timeouts timeouts = self->m_options.bounds.compatibility;
    const bool compatible = co_await GatewayCompatibility::gatewayAPICompatible(base, timeouts, token);
    if (compatible || token.isCancelled() || !self || self->m_turns.taken() != seen)
        co_return;

    co_await self->m_turns.take();
    if (!self)
        co_return;
    TurnGuard guard{self.data()};
    LocalGatewayManager &manager = *self;
    if (token.isCancelled() || manager.m_turns.taken() != seen + 1)
        co_return;
    manager.m_stepToken = token;
    manager.setLastMessage(QStringLiteral("Recycling outdated local gateway\u2026"));
    co_await manager.recyclePortListener();
    manager.start("the background route check");
    PollPauses pauses(manager.m_options.bounds);
    for (int attempt = 0; attempt < manager.m_options.bounds.backgroundAttempts; ++attempt) {
        if (co_await manager.healthOK(token) && co_await manager.gatewayBuildCompatible(token)) {
            manager.setLastMessage(QStringLiteral("Duvo gateway restarted on port ") + QString::number(manager.port()));
            co_return;
        }
        co_await manager.pause(pauses.take());
    }
    // Given up silently: the recycling text stays.
}

// ---------------------------------------------------------------- launch

LocalGatewayManager::Launch LocalGatewayManager::start(const char *step)
{
    const auto launch = GatewayLaunching::resolveLaunch(m_options.locations, m_options.port);
    if (!launch) {
        setLastMessage(notFoundText());
        return Launch::NotFound;
    }
    // A child this manager still owns is asked to end before it is replaced;
    // once replaced, the follow-up kills it should it outlast its grace.
    if (m_process && m_process->isRunning())
        m_process->terminate();

    m_stderrTail->stopDraining();
    m_stderrTail = std::make_shared<GatewayProcessStderrTail>();
    ServiceLog log = ServiceLog::startAfresh(QLatin1String(ServiceLog::kGateway));
    logFileMissing(log, m_stepLog);

    ChildProcessSpec childSpec;
    childSpec.program = launch->executable;
    childSpec.arguments = launch->arguments;
    childSpec.workingDirectory = launch->workingDirectory;
    childSpec.environment = GatewayLaunching::gatewayEnvironment(m_options.port, VELKAppSupport::directory(),
                                                                 m_expectedBuild, *m_options.keys);
    log.route(childSpec);

    auto child = std::make_unique<ChildProcess>();
    if (!child->start(childSpec)) {
        setLastMessage(QStringLiteral("Failed to launch gateway: ") + child->errorString());
        return Launch::Failed;
    }
    m_stderrTail->startDraining(log.takeTailDescriptor(*child));
    endChild(std::move(m_process), nullptr);
    m_process = std::move(child);
    logLaunch(m_process->pid(), step);
    setIsManagingProcess(true);
    setLastMessage(launch->isBundled ? QStringLiteral("Starting bundled Duvo gateway\u2026")
                                     : QStringLiteral("Starting duvo gateway\u2026"));
    return Launch::Started;
}

void LocalGatewayManager::endChild(std::unique_ptr<ChildProcess> child, std::shared_ptr<Trigger> ended)
{
    if (!child || !child->isRunning()) {
        if (ended)
            ended->fire();
        return;
    }
    child->terminate();
    // Owned by the detached work, so the kill still comes when whoever waits
    // for it gives up (not when the app quits in the meantime: the child is
    // then left as it is).
    m_detached->start(
        endAfterGrace(std::move(child), m_options.bounds.terminateGrace, &logIgnoredTerm, std::move(ended)));
}

bool LocalGatewayManager::processExited()
{
    return m_process && !m_process->isRunning();
}

// ---------------------------------------------------------------- looks at the gateway

QCoro::Task<bool> LocalGatewayManager::healthOK(CancelToken token)
{
    // Healthy is a 200; the body is not read.
    const std::optional<HttpReply> reply = co_await fetchGatewayHealth(baseURL(), m_options.bounds.healthTimeout, token,
                                                                       0);
    co_return reply.has_value();
}

QCoro::Task<bool> LocalGatewayManager::gatewayBuildCompatible(CancelToken token)
{
    const QString expected = m_expectedBuild;
    if (expected.isEmpty())
        co_return true;
    const std::optional<HttpReply> reply = co_await fetchGatewayHealth(baseURL(), m_options.bounds.healthTimeout, token,
                                                                       kMaxReplyBodyBytes);
    // A body beyond the bound is not decoded: an incompatible build.
    if (!reply || reply->bodyCut)
        co_return false;
    const auto health = HealthResponse::decode(reply->body);
    if (!health || !health->build)
        co_return false;
    const QString build = health->build->trimmed();
    co_return !build.isEmpty() && build == expected;
}

QCoro::Task<bool> LocalGatewayManager::portHasListener()
{
    co_return co_await PortListeners::hasListener(m_options.port, m_options.bounds.connectTimeout);
}

QCoro::Task<void> LocalGatewayManager::recyclePortListener()
{
    const GatewaySupervisorBounds &bounds = m_options.bounds;
    co_await stopStep();
    // Whether the port became free shows in the launch and polls that follow.
    co_await PortListeners::freeListenPort(m_options.port, bounds.freePortSettle);
    for (int check = 0; check < bounds.reclaimChecks; ++check) {
        if (!co_await portHasListener())
            break;
        co_await pause(bounds.reclaimCheckPause);
    }
    co_await pause(bounds.reclaimFinalPause);
}

QCoro::Task<QString> LocalGatewayManager::failureMessage(QString fallback)
{
    QStringList details;
    const QString fatal = m_stderrTail->fatalSummary(kFatalSummaryChars);
    if (!fatal.isEmpty())
        details << fatal;
    const QString listeners = co_await PortListeners::summary(m_options.port);
    if (!listeners.isEmpty())
        details << QStringLiteral("port ") + QString::number(m_options.port) + QStringLiteral(": ") + listeners;
    if (details.isEmpty())
        co_return fallback;
    co_return fallback + QStringLiteral(" (") + details.join(QStringLiteral(" \u00b7 ")) + QLatin1Char(')');
}

QCoro::Task<void> LocalGatewayManager::endWithFailure(QString fallback)
{
    // A child still running holds its pipe open: no wait for that one.
    const bool exited = processExited();
    for (int look = 0; exited && look < kTailSettleLooks && m_stderrTail->readsPipe() && m_stderrTail->isDraining();
         ++look)
        co_await pause(kTailSettlePause);
    setLastMessage(co_await failureMessage(std::move(fallback)));
}

QCoro::Task<void> LocalGatewayManager::pause(std::chrono::milliseconds duration)
{
    // Cut short when the step's caller gave up; it still counts as a whole
    // pause, so the loops end by success, failure or their own count.
    co_await sleepUnlessCancelled(duration, m_stepToken);
}

// ---------------------------------------------------------------- published state

void LocalGatewayManager::setLastMessage(const QString &text)
{
    if (m_lastMessage == text)
        return;
    m_lastMessage = text;
    emit lastMessageChanged(text);
}

void LocalGatewayManager::setIsManagingProcess(bool managing)
{
    if (m_isManagingProcess == managing)
        return;
    m_isManagingProcess = managing;
    emit isManagingProcessChanged(managing);
}

} // namespace velk
