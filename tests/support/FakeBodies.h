#pragma once

#include "app/AppServices.h"
#include "runner/DiagRunner.h"

#include "common/Async.h"

#include <QCoroTimer>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velk::test {

// Scripted check bodies for the runner: each check passes after a short
// cancellable pause unless told otherwise, and every start and end is
// recorded. A held check runs until the test releases it (or it is
// cancelled). With a manual clock, time moves only when the test moves it.
struct FakeScript {
    struct Behaviour {
        DiagStatus status = DiagStatus::Pass;
        QString detail = QStringLiteral("ok");
        QString log;
        std::chrono::milliseconds delay{2};
        bool ignoresCancel = false;
        bool throws = false;
    };

    std::map<DiagCheckID, Behaviour> behaviours;
    Behaviour fallback;
    // "+id" when a body starts, "-id" when it ends.
    QStringList events;
    int calls = 0;
    // Called when a body starts, before it pauses.
    std::function<void(DiagCheckID)> onStart;
    // Held checks and their release triggers.
    std::map<DiagCheckID, std::shared_ptr<Trigger>> gates;
    // When set, the runner's clock: it stands still until the test moves it.
    std::optional<std::chrono::steady_clock::time_point> manualNow;

    void pass(DiagCheckID id, const QString &log = QString())
    {
        (*this)[id] = Behaviour{DiagStatus::Pass, QStringLiteral("ok"), log};
    }
    void fail(DiagCheckID id, const QString &detail, const QString &log = QString())
    {
        (*this)[id] = Behaviour{DiagStatus::Fail, detail, log};
    }
    void hold(DiagCheckID id) { gates[id] = std::make_shared<Trigger>(); }
    void release(DiagCheckID id) { gates.at(id)->fire(); }

    // The raw values of the checks started so far, in start order.
    QStringList started() const
    {
        QStringList out;
        for (const QString &e : events) {
            if (e.startsWith(QLatin1Char('+')))
                out.append(e.mid(1));
        }
        return out;
    }

    Behaviour &operator[](DiagCheckID id)
    {
        auto it = behaviours.find(id);
        if (it == behaviours.end())
            it = behaviours.emplace(id, fallback).first;
        return it->second;
    }

    const Behaviour &behaviour(DiagCheckID id) const
    {
        auto it = behaviours.find(id);
        return it == behaviours.end() ? fallback : it->second;
    }

    // Start groups: the checks started together between two ends.
    std::vector<QStringList> batches() const
    {
        std::vector<QStringList> out;
        bool lastWasStart = false;
        for (const QString &e : events) {
            if (e.startsWith(QLatin1Char('+'))) {
                if (!lastWasStart)
                    out.emplace_back();
                out.back().append(e.mid(1));
                lastWasStart = true;
            } else {
                lastWasStart = false;
            }
        }
        return out;
    }
};

inline QCoro::Task<CheckOutcome> runFakeBody(std::shared_ptr<FakeScript> script, DiagCheckID id, CancelToken token)
{
    const FakeScript::Behaviour b = script->behaviour(id);
    ++script->calls;
    script->events.append(QLatin1Char('+') + rawValue(id));
    if (script->onStart)
        script->onStart(id);
    if (auto gate = script->gates.find(id); gate != script->gates.end()) {
        std::shared_ptr<Trigger> trigger = gate->second;
        WaitAny wait;
        wait.onTrigger(trigger.get(), 0).onCancel(token, 1);
        co_await wait;
    } else if (b.ignoresCancel) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        timer.start(b.delay);
        co_await timer;
    } else {
        co_await sleepFor(b.delay, token);
    }
    script->events.append(QLatin1Char('-') + rawValue(id));
    if (b.throws)
        throw std::runtime_error(b.detail.toStdString());
    co_return CheckOutcome{b.status, b.detail, b.log};
}

inline CheckBody fakeBody(std::shared_ptr<FakeScript> script)
{
    return [script](DiagCheckID id, CancelToken token) { return runFakeBody(script, id, std::move(token)); };
}

// Runner options with the scripted bodies and the app's services. One
// catalogue second lasts `second`. By default it lasts a real second, so a
// check's limit is a bound on a hang, which a body that should pass never
// meets on a machine that is only slow; a test that wants a check to run
// into its limit shortens it and gives that body far longer than its limit.
inline DiagRunnerOptions optionsWith(std::shared_ptr<FakeScript> script,
                                     std::chrono::milliseconds second = std::chrono::milliseconds(1000))
{
    DiagRunnerOptions o;
    if (script->manualNow) {
        FakeScript *clock = script.get();
        o.clock = [clock, keep = script] { return *clock->manualNow; };
    }
    o.body = fakeBody(std::move(script));
    o.timeoutSecond = second;
    return withAppServices(std::move(o));
}

} // namespace velk::test
