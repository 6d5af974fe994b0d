#pragma once

#include "services/gateway/GatewaySupervisor.h"
#include "services/voice/VoiceStackSupervisor.h"

#include <QStringList>

#include <optional>

namespace velk::test {

// A gateway supervisor that only records what it was asked; its base address
// is whatever the test points it at.
class FakeGateway final : public GatewaySupervisor {
public:
    QString base;
    QString message = QStringLiteral("gateway message");
    QStringList calls;

    QString baseURL() const override { return base; }
    QString lastMessage() const override { return message; }
    QCoro::Task<void> ensureRunning(CancelToken, StepLog) override
    {
        calls << QStringLiteral("ensureRunning");
        co_return;
    }
    QCoro::Task<void> forceRestart(CancelToken, StepLog) override
    {
        calls << QStringLiteral("forceRestart");
        co_return;
    }
    QCoro::Task<void> recycleForVoiceWebRTC(CancelToken, StepLog) override
    {
        calls << QStringLiteral("recycleForVoiceWebRTC");
        co_return;
    }
    QCoro::Task<void> stop() override
    {
        calls << QStringLiteral("stop");
        co_return;
    }
};

// A voice stack supervisor with scripted answers that records its calls
// ("ensureStack <key> <seconds>", "fetchReady", "recycleAgent …", "stop <graceful>").
// Each of ensureStack, recycleAgent and stop writes stepLines into the log
// it is handed, as the real one names the processes it signalled.
class FakeVoiceStack final : public VoiceStackSupervisor {
public:
    QString message;
    VoiceReadyStatus status;
    bool ensureResult = false;
    bool recycleResult = false;
    std::optional<VoiceReadyStatus> fetchAnswer;
    QString hint;
    QStringList stepLines;
    QStringList calls;

    QString lastMessage() const override { return message; }
    VoiceReadyStatus readyStatus() const override { return status; }
    QCoro::Task<std::optional<VoiceReadyStatus>> fetchReady() override
    {
        calls << QStringLiteral("fetchReady");
        if (fetchAnswer)
            status = *fetchAnswer;
        co_return fetchAnswer;
    }
    QCoro::Task<bool> ensureStack(QString openaiKey, double maxWaitSeconds, CancelToken, StepLog log) override
    {
        calls << QStringLiteral("ensureStack %1 %2").arg(openaiKey).arg(maxWaitSeconds);
        writeStepLines(log);
        co_return ensureResult;
    }
    QCoro::Task<bool> recycleAgent(QString openaiKey, double maxWaitSeconds, CancelToken, StepLog log) override
    {
        calls << QStringLiteral("recycleAgent %1 %2").arg(openaiKey).arg(maxWaitSeconds);
        writeStepLines(log);
        co_return recycleResult;
    }
    QCoro::Task<void> stop(bool gracefully, CancelToken, StepLog log) override
    {
        calls << QStringLiteral("stop %1").arg(gracefully ? QStringLiteral("true") : QStringLiteral("false"));
        writeStepLines(log);
        co_return;
    }
    QString agentFailureHint() const override { return hint; }

private:
    void writeStepLines(StepLog &log) const
    {
        for (const QString &line : stepLines)
            log.append(line);
    }
};

} // namespace velk::test
