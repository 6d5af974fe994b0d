#pragma once

#include <QList>
#include <QString>

#include <map>

namespace velk::rtc {

// Turns successive byte counts of RTP streams into bit rates. Each stream is
// known by an id; its rate is the bytes added since its previous count, in
// bits per second over the time between the two counts.
class BitRateMeter {
public:
    struct Count {
        QString streamId;
        quint64 bytes = 0;
    };

    // Rates (bits per second) for the given counts, in their order: 0 for a
    // stream's first count, for a count that went backwards (a restarted
    // stream), and when no time has passed.
    QList<quint64> update(const QList<Count> &counts, qint64 nowMs);

private:
    struct Previous {
        quint64 bytes = 0;
        qint64 atMs = 0;
    };
    std::map<QString, Previous> m_previous;
};

} // namespace velk::rtc
