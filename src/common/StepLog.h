#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace velk {

// Lines a step adds to the log of the check it runs for: what it did besides
// its result, such as the processes it signalled. A handle: copies share the
// lines, so a step may be handed one by value and fill it while the check
// waits. A default one keeps nothing (like a default CancelToken, it holds
// no state), so a step called without one writes nowhere.
class StepLog {
public:
    StepLog() = default;
    // One that keeps what is written into it.
    static StepLog gathering()
    {
        StepLog log;
        log.m_lines = std::make_shared<QStringList>();
        return log;
    }

    void append(const QString &line)
    {
        if (m_lines)
            m_lines->append(line);
    }
    QStringList lines() const { return m_lines ? *m_lines : QStringList(); }

private:
    std::shared_ptr<QStringList> m_lines;
};

} // namespace velk
