#include "DiagRunner.h"

#include "bodies/Dispatch.h"

#include "common/ProxyEnvironment.h"
#include "common/Redact.h"
#include "common/SecretKeys.h"
#include "common/Text.h"
#include "probes/ProbeService.h"
#include "rooms/RoomParking.h"
#include "rooms/RoomProbeService.h"
#include "services/gateway/GatewaySupervisor.h"
#include "services/secrets/KeySource.h"
#include "services/voice/VoiceStackSupervisor.h"

#include <exception>
#include <stdexcept>
#include <vector>

namespace velk {

namespace {

constexpr int kBatchSize = 4;
constexpr std::chrono::milliseconds kTickInterval{200};

QString describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// The name of the first service the runner cannot do without that is
// missing, or null.
const char *missingService(const RunnerServices &services)
{
    if (!services.detached)
        return "owner of unawaited work";
    if (!services.keys)
        return "key source";
    if (!services.probes)
        return "probes";
    if (!services.gateway)
        return "gateway supervisor";
    if (!services.updates)
        return "release check";
    if (!services.voiceStack)
        return "voice stack supervisor";
    if (!services.rooms)
        return "room probes";
    return nullptr;
}

// The body's log followed by what the supervisors' steps did for the check.
QString withStepLines(const QString &log, const QStringList &stepLines)
{
    if (stepLines.isEmpty())
        return log;
    const QString lines = stepLines.join(QLatin1Char('\n'));
    return log.isEmpty() ? lines : log + QLatin1Char('\n') + lines;
}

// The log preceded by a line for each proxy variable that the check's
// outside addresses would have taken but that cannot be read, so they were
// reached directly.
QString withProxyNotices(const QString &log, DiagCheckID id, const Endpoints &endpoints)
{
    QStringList notices;
    for (const QUrl &address : outsideAddresses(id, endpoints)) {
        const QString notice = unreadableProxyNotice(address);
        if (!notice.isEmpty() && !notices.contains(notice))
            notices << notice;
    }
    if (notices.isEmpty())
        return log;
    const QString lines = notices.join(QLatin1Char('\n'));
    return log.isEmpty() ? lines : lines + QLatin1Char('\n') + log;
}

} // namespace

RunnerServices::RunnerServices() : detached(std::make_unique<DetachedWork>()) {}
RunnerServices::RunnerServices(RunnerServices &&) noexcept = default;
RunnerServices &RunnerServices::operator=(RunnerServices &&) noexcept = default;
RunnerServices::~RunnerServices() = default;

// The runner as its check bodies see it.
class DiagRunner::BodyHost final : public RunnerView {
public:
    explicit BodyHost(DiagRunner &runner) : m_runner(runner) {}

    bool startGatewayIfNeeded() const override { return m_runner.startGatewayIfNeeded(); }
    bool startWebRTCStack() const override { return m_runner.startWebRTCStack(); }
    DiagResult result(DiagCheckID id) const override { return m_runner.result(id); }
    void setAvailableUpdate(std::optional<QString> label, std::optional<QUrl> url) override
    {
        m_runner.setAvailableUpdate(std::move(label), std::move(url));
    }
    void refreshKeySummary() override { m_runner.refreshKeySummary(); }

private:
    DiagRunner &m_runner;
};

DiagRunner::DiagRunner(DiagRunnerOptions options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    if (!m_options.clock)
        m_options.clock = [] { return std::chrono::steady_clock::now(); };

    if (const char *missing = missingService(m_options.services))
        throw std::invalid_argument(std::string("The diagnostics runner was given no ") + missing);

    for (DiagCheckID id : allChecks())
        m_results.append(DiagResult::notRun(id));

    m_bodyHost = std::make_unique<BodyHost>(*this);

    m_ticker.setInterval(kTickInterval);
    connect(&m_ticker, &QTimer::timeout, this, &DiagRunner::tick);

    refreshKeySummary();
}

DiagRunner::~DiagRunner() = default;

DiagRunner::TimePoint DiagRunner::now() const
{
    return m_options.clock();
}

qint64 DiagRunner::wholeMillisecondsBetween(TimePoint start, TimePoint end)
{
    // duration_cast truncates toward zero: 1.9999 ms is 1 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

DiagResult DiagRunner::result(DiagCheckID id) const
{
    for (const DiagResult &row : m_results) {
        if (row.checkID == id)
            return row;
    }
    return DiagResult::notRun(id);
}

QList<DiagResult> DiagRunner::results(DiagSection s) const
{
    QList<DiagResult> out;
    for (DiagCheckID id : checks(s))
        out.append(result(id));
    return out;
}

int DiagRunner::passedCount() const
{
    return int(
        std::count_if(m_results.begin(), m_results.end(), [](const auto &r) { return r.status == DiagStatus::Pass; }));
}

int DiagRunner::failedCount() const
{
    return int(
        std::count_if(m_results.begin(), m_results.end(), [](const auto &r) { return r.status == DiagStatus::Fail; }));
}

int DiagRunner::skipCount() const
{
    return int(
        std::count_if(m_results.begin(), m_results.end(), [](const auto &r) { return r.status == DiagStatus::Skip; }));
}

int DiagRunner::pendingCount() const
{
    return int(std::count_if(m_results.begin(), m_results.end(), [](const auto &r) {
        return r.status == DiagStatus::Idle || r.status == DiagStatus::Running;
    }));
}

int DiagRunner::finishedCount() const
{
    return int(std::count_if(m_results.begin(), m_results.end(), [](const auto &r) { return isFinished(r.status); }));
}

std::optional<double> DiagRunner::runningElapsedSeconds(DiagCheckID id) const
{
    if (result(id).status != DiagStatus::Running)
        return std::nullopt;
    const auto it = m_runningStartedAt.find(id);
    if (it == m_runningStartedAt.end())
        return std::nullopt;
    return std::chrono::duration<double>(now() - it->second).count();
}

void DiagRunner::setStartGatewayIfNeeded(bool on)
{
    if (m_startGatewayIfNeeded == on)
        return;
    m_startGatewayIfNeeded = on;
    emit startGatewayIfNeededChanged(on);
}

void DiagRunner::setStartWebRTCStack(bool on)
{
    if (m_startWebRTCStack == on)
        return;
    m_startWebRTCStack = on;
    emit startWebRTCStackChanged(on);
}

void DiagRunner::setStopOnFail(bool on)
{
    if (m_stopOnFail == on)
        return;
    m_stopOnFail = on;
    emit stopOnFailChanged(on);
}

QString DiagRunner::gatewayBaseURL() const
{
    return m_options.services.gateway->baseURL();
}

void DiagRunner::setIsRunningAll(bool on)
{
    if (m_isRunningAll == on)
        return;
    m_isRunningAll = on;
    emit isRunningAllChanged(on);
}

void DiagRunner::setLastError(const QString &text)
{
    m_lastError = text;
    emit lastErrorChanged(text);
}

void DiagRunner::setKeySummary(const QString &text)
{
    m_keySummary = text;
    emit keySummaryChanged(text);
}

void DiagRunner::setElapsedSeconds(double seconds)
{
    m_elapsedSeconds = seconds;
    emit elapsedSecondsChanged(seconds);
}

void DiagRunner::setAvailableUpdate(std::optional<QString> label, std::optional<QUrl> url)
{
    m_availableUpdateLabel = std::move(label);
    m_availableUpdateURL = std::move(url);
    emit availableUpdateChanged();
}

void DiagRunner::setRunning(DiagCheckID id)
{
    m_runningStartedAt[id] = now();
    for (DiagResult &row : m_results) {
        if (row.checkID == id) {
            row = DiagResult{id, DiagStatus::Running, QStringLiteral("Running…"), QString(), std::nullopt};
            emit rowChanged(id);
            emit resultsChanged();
            return;
        }
    }
}

void DiagRunner::setResult(const DiagResult &written)
{
    // Rows are shown, copied and reported: tokens and URL queries that a
    // reply carried never get that far.
    // Every key the app holds is masked too, also what a cut left of one,
    // and every proxy password; a service's escape sequences and other
    // control characters are not written as they are.
    DiagResult newRow = written;
    const QStringList held = m_options.services.keys->heldKeys();
    const QList<secretkeys::ProxyLogin> passwords = KeySource::heldPasswords();
    auto safe = [&](const QString &text) {
        return redactSecrets(secretkeys::maskHeldKeys(text::withoutControlCharacters(text), held, passwords));
    };
    newRow.detail = safe(newRow.detail);
    newRow.log = safe(newRow.log);
    m_runningStartedAt.erase(newRow.checkID);
    bool replaced = false;
    for (DiagResult &row : m_results) {
        if (row.checkID == newRow.checkID) {
            row = newRow;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        m_results.append(newRow);
    emit rowChanged(newRow.checkID);
    emit resultsChanged();
}

std::optional<QString> DiagRunner::dependencySkipReason(DiagCheckID id) const
{
    for (DiagCheckID prerequisite : requiresPass(id)) {
        const DiagStatus s = result(prerequisite).status;
        if (s == DiagStatus::Fail || s == DiagStatus::Skip)
            return QStringLiteral("Skipped — ") + rawValue(prerequisite) + QStringLiteral(" did not pass");
    }
    return std::nullopt;
}

QCoro::Task<CheckOutcome> DiagRunner::execute(DiagCheckID id, CancelToken token, StepLog stepLog)
{
    if (m_options.body)
        return m_options.body(id, std::move(token));
    RunnerServices &services = m_options.services;
    CheckContext context{*m_bodyHost,       *services.keys,     *services.probes,
                         *services.gateway, *services.detached, m_options.endpoints,
                         std::move(token),  *services.updates,  m_options.appVersion};
    context.voiceStack = services.voiceStack.get();
    context.rooms = services.rooms.get();
    context.ports = LocalPorts{m_options.gatewayPort, m_options.sfuPort, m_options.agentPort};
    context.stepLog = std::move(stepLog);
    return bodies::execute(id, context);
}

QCoro::Task<CheckOutcome> DiagRunner::withCheckTimeout(DiagCheckID id, int seconds, StepLog stepLog)
{
    // A body still running at the timeout is cancelled and awaited; what it
    // produces after that is dropped.
    CancelSource cancel;
    co_return co_await withDeadline(execute(id, cancel.token(), std::move(stepLog)), seconds * m_options.timeoutSecond,
                                    cancel);
}

QCoro::Task<void> DiagRunner::run(DiagCheckID id)
{
    setRunning(id);
    if (!m_isRunningAll)
        startElapsedTicker();
    const TimePoint start = now();

    if (auto reason = dependencySkipReason(id)) {
        setResult(DiagResult{id, DiagStatus::Skip, *reason, QString(), wholeMillisecondsBetween(start, now())});
        if (!m_isRunningAll)
            stopElapsedTicker(true);
        co_return;
    }

    const int seconds = timeoutSeconds(id);
    DiagResult row{id, DiagStatus::Fail, QString(), QString(), std::nullopt};
    std::exception_ptr error;
    bool timedOut = false;
    const StepLog stepLog = StepLog::gathering();
    try {
        const CheckOutcome outcome = co_await withCheckTimeout(id, seconds, stepLog);
        row.status = outcome.status;
        row.detail = outcome.detail;
        row.log = outcome.log;
    } catch (const DeadlineExceeded &) {
        timedOut = true;
    } catch (...) {
        error = std::current_exception();
    }
    row.latencyMs = wholeMillisecondsBetween(start, now());

    if (timedOut) {
        row.status = DiagStatus::Fail;
        row.detail = QStringLiteral("Timed out after %1s").arg(seconds);
    } else if (error) {
        row.status = DiagStatus::Fail;
        row.detail = describe(error);
        row.log.clear();
    }
    row.log = withProxyNotices(withStepLines(row.log, stepLog.lines()), id, m_options.endpoints);
    setResult(row);
    if (row.status == DiagStatus::Fail)
        setLastError(title(id, m_options.endpoints) + QStringLiteral(": ") + result(id).detail);

    if (!m_isRunningAll)
        stopElapsedTicker(true);
}

void DiagRunner::skipRemainingForStopOnFail(const QList<DiagCheckID> &toSkip)
{
    for (DiagCheckID id : allChecks()) {
        if (!toSkip.contains(id) || result(id).status != DiagStatus::Idle)
            continue;
        setResult(DiagResult{id, DiagStatus::Skip, QStringLiteral("Skipped — stop on fail"), QString(), 0});
    }
}

QList<DiagCheckID> nextRunAllBatch(const QList<DiagCheckID> &remaining,
                                   const std::function<bool(DiagCheckID)> &finished)
{
    QList<DiagCheckID> batch;
    for (DiagCheckID id : remaining) { // remaining keeps catalogue order
        const auto &prereqs = requiresPass(id);
        if (std::all_of(prereqs.begin(), prereqs.end(), finished))
            batch.append(id);
        if (batch.size() == kBatchSize)
            break;
    }
    return batch;
}

QList<QList<DiagCheckID>> runAllBatches()
{
    QList<DiagCheckID> remaining = allChecks();
    remaining.removeAll(DiagCheckID::PortsCleanup);
    QList<QList<DiagCheckID>> batches;
    while (!remaining.isEmpty()) {
        QList<DiagCheckID> batch = nextRunAllBatch(remaining,
                                                   [&remaining](DiagCheckID id) { return !remaining.contains(id); });
        if (batch.isEmpty())
            batch = {remaining.first()};
        for (DiagCheckID id : batch)
            remaining.removeAll(id);
        batches.append(batch);
    }
    return batches;
}

QCoro::Task<void> DiagRunner::runAll()
{
    if (m_isRunningAll)
        co_return;
    setIsRunningAll(true);
    setLastError(QString());

    m_results.clear();
    for (DiagCheckID id : allChecks())
        m_results.append(DiagResult::notRun(id));
    emit resultsChanged();
    m_runningStartedAt.clear();

    startElapsedTicker();
    refreshKeySummary();

    QList<DiagCheckID> remaining = allChecks();
    remaining.removeAll(DiagCheckID::PortsCleanup);

    auto stopForFailure = [this](QList<DiagCheckID> unrun) {
        unrun.append(DiagCheckID::PortsCleanup);
        skipRemainingForStopOnFail(unrun);
        setIsRunningAll(false);
        stopElapsedTicker(true);
    };

    while (!remaining.isEmpty()) {
        if (m_stopOnFail && failedCount() > 0) {
            stopForFailure(remaining);
            co_return;
        }

        const QList<DiagCheckID> batch = nextRunAllBatch(remaining, [this](DiagCheckID p) {
            return isFinished(result(p).status);
        });
        if (batch.isEmpty()) {
            const DiagCheckID first = remaining.first();
            co_await run(first);
            remaining.removeAll(first);
            continue;
        }

        std::vector<QCoro::Task<void>> running;
        running.reserve(batch.size());
        for (DiagCheckID id : batch)
            running.push_back(run(id));
        for (auto &task : running)
            co_await task;
        for (DiagCheckID id : batch)
            remaining.removeAll(id);
    }

    if (m_stopOnFail && failedCount() > 0) {
        stopForFailure({});
        co_return;
    }

    co_await run(DiagCheckID::PortsCleanup);

    setIsRunningAll(false);
    stopElapsedTicker(true);
}

void DiagRunner::startElapsedTicker()
{
    if (!m_runStartedAt) {
        m_runStartedAt = now();
        setElapsedSeconds(0);
    }
    m_ticker.stop();
    // First tick at once, then every 200 ms while anything runs.
    if (m_runStartedAt)
        setElapsedSeconds(std::chrono::duration<double>(now() - *m_runStartedAt).count());
    emit ticked();
    m_ticker.start();
}

void DiagRunner::tick()
{
    const bool anyRunning = std::any_of(m_results.begin(), m_results.end(),
                                        [](const DiagResult &r) { return r.status == DiagStatus::Running; });
    if (!m_isRunningAll && !anyRunning) {
        m_ticker.stop();
        return;
    }
    if (m_runStartedAt)
        setElapsedSeconds(std::chrono::duration<double>(now() - *m_runStartedAt).count());
    emit ticked();
}

void DiagRunner::stopElapsedTicker(bool finalize)
{
    m_ticker.stop();
    if (finalize) {
        if (m_runStartedAt)
            setElapsedSeconds(std::chrono::duration<double>(now() - *m_runStartedAt).count());
        m_runStartedAt.reset();
    }
}

} // namespace velk
