/*
 * Computes each rate against the count stored under the same stream id; a stream left out of a
 * call keeps its stored count, so its next rate spans the gap.
 */
#include "BitRateMeter.h"

namespace velk::rtc {

QList<quint64> BitRateMeter::update(const QList<Count> &counts, qint64 nowMs)
{
    QList<quint64> rates;
    rates.reserve(counts.size());
    for (const Count &count : counts) {
        quint64 rate = 0;
        auto previous = m_previous.find(count.streamId);
        if (previous != m_previous.end()) {
            const qint64 elapsedMs = nowMs - previous->second.atMs;
            // From 1000 to 3500 bytes in 2000 ms: 2500 * 8 * 1000 / 2000 = 10000 bits per second,
            // fractions dropped.
            if (elapsedMs > 0 && count.bytes >= previous->second.bytes)
                rate = (count.bytes - previous->second.bytes) * 8 * 1000 / quint64(elapsedMs);
            else if (elapsedMs <= 0 && count.bytes >= previous->second.bytes) {
                // No time passed: keep the older count as the base of the next rate.
                rates.append(0);
                continue;
            }
        }
        // A count that went down is stored too, so the next rate is measured from the restart.
        m_previous[count.streamId] = Previous{count.bytes, nowMs};
        rates.append(rate);
    }
    return rates;
}

} // namespace velk::rtc
