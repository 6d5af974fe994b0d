#pragma once

#include "runner/DiagRunner.h"

#include "common/Async.h"

#include <QCoroTimer>

#include <map>
#include <memory>
#include <vector>

namespace velk::test {

// Scripted check bodies for the runner: each check passes after a short
// cancellable pause unless told otherwise, and every start and end is recorded.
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
    if (b.ignoresCancel) {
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

// Runner options with the scripted bodies and short timeouts (one catalogue
// second lasts `second`).
inline DiagRunnerOptions optionsWith(std::shared_ptr<FakeScript> script,
                                     std::chrono::milliseconds second = std::chrono::milliseconds(10))
{
    DiagRunnerOptions o;
    o.body = fakeBody(std::move(script));
    o.timeoutSecond = second;
    return o;
}

} // namespace velk::test
