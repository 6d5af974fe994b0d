#pragma once

#include "Catalogue.h"

#include "bodies/CheckContext.h"

#include "common/Async.h"
#include "common/Cancellation.h"
#include "common/Endpoints.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <map>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velk {

class GatewaySupervisor;
class KeySource;
class ProbeService;
class RoomParking;
class RoomProbeService;
class VoiceStackSupervisor;

// A check body: runs one check and hands back its outcome, or throws.
// It should stop soon after the token is cancelled.
using CheckBody = std::function<QCoro::Task<CheckOutcome>(DiagCheckID, CancelToken)>;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The next batch of "Run All": the first four checks of `remaining` (in
// catalogue order) whose prerequisites have all finished; empty when none
// is ready.
QList<DiagCheckID> nextRunAllBatch(const QList<DiagCheckID> &remaining,
                                   const std::function<bool(DiagCheckID)> &finished);
// The batches of a "Run All" in which every check ends, in order; the
// teardown (ports.cleanup) runs alone after them.
QList<QList<DiagCheckID>> runAllBatches();

// The services the check bodies work with. The app builds the real ones
// (app/AppServices.h), tests put fakes in their place; the runner owns them
// from then on and needs every one. The owner of unawaited work and the
// rooms' parking come first, so they outlive the supervisors and the room
// probes that use them.
struct RunnerServices {
    RunnerServices();
    RunnerServices(RunnerServices &&) noexcept;
    RunnerServices &operator=(RunnerServices &&) noexcept;
    ~RunnerServices();

    // Work that check bodies and the supervisors start and nobody awaits.
    std::unique_ptr<DetachedWork> detached;
    // Finished rooms wait here for the room client's own teardown; only the
    // room probes hold on to it (none for fake ones).
    std::unique_ptr<RoomParking> parking;
    // Where API keys are read; the supervisors read them too.
    std::shared_ptr<KeySource> keys;
    // The probes the check bodies call.
    std::unique_ptr<ProbeService> probes;
    std::unique_ptr<GatewaySupervisor> gateway;
    // The release check.
    std::unique_ptr<UpdateService> updates;
    std::unique_ptr<VoiceStackSupervisor> voiceStack;
    std::unique_ptr<RoomProbeService> rooms;
};

// Opens an address in the user's browser.
using URLOpener = std::function<void(const QUrl &)>;

struct DiagRunnerOptions {
    // Replaces every check body (tests inject fakes here); empty means the real bodies.
    CheckBody body;
    // How long one second of the catalogue's timeouts lasts; tests shrink it.
    std::chrono::milliseconds timeoutSecond{1000};
    // The monotonic clock for latencies and elapsed times.
    MonotonicClock clock;
    int gatewayPort = 8741;
    // The SFU server's and the voice agent's ports (the voice supervisor
    // and the ports teardown use them).
    int sfuPort = 7880;
    int agentPort = 8081;
    Endpoints endpoints = Endpoints::production();
    // Opens the update's page (the app's opens the browser); empty: nothing opens.
    URLOpener openURL;
    // The version the release check compares with.
    AppVersion appVersion = AppVersion::running();
    RunnerServices services;
};

// The application's one model object: the rows of the catalogue, the header
// switches, the run state, and the runner that executes one check or all.
// Lives on the GUI thread; every published field has a change signal.
class DiagRunner final : public QObject {
    Q_OBJECT
public:
    // Throws std::invalid_argument when a service is missing.
    explicit DiagRunner(DiagRunnerOptions options, QObject *parent = nullptr);
    ~DiagRunner() override;

    // Rows and counts.
    const QList<DiagResult> &results() const { return m_results; }
    DiagResult result(DiagCheckID id) const;
    QList<DiagResult> results(DiagSection section) const;
    int passedCount() const;
    int failedCount() const;
    int skipCount() const;
    int pendingCount() const;
    int finishedCount() const;
    std::optional<double> runningElapsedSeconds(DiagCheckID id) const;

    // Published state.
    bool isRunningAll() const { return m_isRunningAll; }
    bool startGatewayIfNeeded() const { return m_startGatewayIfNeeded; }
    bool startWebRTCStack() const { return m_startWebRTCStack; }
    bool stopOnFail() const { return m_stopOnFail; }
    QString lastError() const { return m_lastError; }
    QString keySummary() const { return m_keySummary; }
    double elapsedSeconds() const { return m_elapsedSeconds; }
    std::optional<QString> availableUpdateLabel() const { return m_availableUpdateLabel; }
    std::optional<QUrl> availableUpdateURL() const { return m_availableUpdateURL; }

    void setStartGatewayIfNeeded(bool on);
    void setStartWebRTCStack(bool on);
    void setStopOnFail(bool on);

    QString gatewayBaseURL() const;
    GatewaySupervisor &gateway() { return *m_options.services.gateway; }
    VoiceStackSupervisor &voiceStack() { return *m_options.services.voiceStack; }
    const Endpoints &endpoints() const { return m_options.endpoints; }
    // The owner of work that check bodies start and nobody awaits.
    DetachedWork &detachedWork() { return *m_options.services.detached; }

    // Runs one check; never throws.
    QCoro::Task<void> run(DiagCheckID id);
    // Runs the whole catalogue; a call while a run of all checks is going does nothing.
    QCoro::Task<void> runAll();

    void refreshKeySummary();
    QString markdownReport() const;
    void openAvailableUpdate();

signals:
    // Any row changed (rows reset, a check started or finished).
    void resultsChanged();
    void rowChanged(velk::DiagCheckID id);
    // The elapsed-time ticker fired: running times have moved on.
    void ticked();
    void isRunningAllChanged(bool running);
    void startGatewayIfNeededChanged(bool on);
    void startWebRTCStackChanged(bool on);
    void stopOnFailChanged(bool on);
    void lastErrorChanged(const QString &text);
    void keySummaryChanged(const QString &text);
    void elapsedSecondsChanged(double seconds);
    void availableUpdateChanged();

private:
    friend struct DiagRunnerTestAccess;
    class BodyHost;
    using TimePoint = std::chrono::steady_clock::time_point;

    TimePoint now() const;
    static qint64 wholeMillisecondsBetween(TimePoint start, TimePoint end);

    void setRunning(DiagCheckID id);
    void setResult(const DiagResult &row);
    std::optional<QString> dependencySkipReason(DiagCheckID id) const;
    QCoro::Task<CheckOutcome> execute(DiagCheckID id, CancelToken token, StepLog stepLog);
    QCoro::Task<CheckOutcome> withCheckTimeout(DiagCheckID id, int seconds, StepLog stepLog);
    void skipRemainingForStopOnFail(const QList<DiagCheckID> &checks);

    void startElapsedTicker();
    void stopElapsedTicker(bool finalize);
    void tick();

    void setIsRunningAll(bool on);
    void setLastError(const QString &text);
    void setKeySummary(const QString &text);
    void setElapsedSeconds(double seconds);
    void setAvailableUpdate(std::optional<QString> label, std::optional<QUrl> url);

    DiagRunnerOptions m_options;
    std::unique_ptr<BodyHost> m_bodyHost;

    QList<DiagResult> m_results;
    bool m_isRunningAll = false;
    bool m_startGatewayIfNeeded = true;
    bool m_startWebRTCStack = true;
    bool m_stopOnFail = false;
    QString m_lastError;
    QString m_keySummary;
    double m_elapsedSeconds = 0;
    std::optional<QString> m_availableUpdateLabel;
    std::optional<QUrl> m_availableUpdateURL;

    std::optional<TimePoint> m_runStartedAt;
    std::map<DiagCheckID, TimePoint> m_runningStartedAt;
    QTimer m_ticker;
};

} // namespace velk
