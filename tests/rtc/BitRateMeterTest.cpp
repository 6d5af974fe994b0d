#include "rtc/BitRateMeter.h"

#include <gtest/gtest.h>

using velk::rtc::BitRateMeter;

TEST(BitRateMeter, FirstCountIsZeroThenBytesPerElapsedTime)
{
    BitRateMeter meter;
    EXPECT_EQ(meter.update({{"out:a", 1000}}, 0), QList<quint64>{0});
    // 4000 bytes more in 1000 ms: 32000 bit/s.
    EXPECT_EQ(meter.update({{"out:a", 5000}}, 1000), QList<quint64>{32000});
    // 2000 bytes in 500 ms: 32000 bit/s again.
    EXPECT_EQ(meter.update({{"out:a", 7000}}, 1500), QList<quint64>{32000});
}

TEST(BitRateMeter, StreamsAreKeptApartAndKeepTheirOrder)
{
    BitRateMeter meter;
    meter.update({{"out:a", 0}, {"in:b", 100}}, 0);
    EXPECT_EQ(meter.update({{"in:b", 100}, {"out:a", 1250}, {"in:new", 9999}}, 1000), (QList<quint64>{0, 10000, 0}));
}

TEST(BitRateMeter, RestartedStreamAndNoElapsedTimeGiveZero)
{
    BitRateMeter meter;
    meter.update({{"s", 5000}}, 0);
    EXPECT_EQ(meter.update({{"s", 100}}, 1000), QList<quint64>{0});  // went backwards: new base
    EXPECT_EQ(meter.update({{"s", 1100}}, 1000), QList<quint64>{0}); // no time passed: base kept
    EXPECT_EQ(meter.update({{"s", 1100}}, 2000), QList<quint64>{8000});
}
