#pragma once

#include <QString>
#include <QStringList>

namespace velk {

// What every probe hands back: whether the check passed, one line for the
// row and the evidence.
struct ProbeResult {
    bool ok = false;
    QString detail;
    QString log;

    bool operator==(const ProbeResult &) const = default;
};

// Log lines are joined with one line feed, none after the last.
inline QString joinLog(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}

} // namespace velk
