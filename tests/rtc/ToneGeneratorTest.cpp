#include "rtc/ToneGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

using velk::rtc::ToneGenerator;

TEST(ToneGenerator, TenMillisecondMonoFramesOfAQuietTone)
{
    ToneGenerator tone;
    const std::vector<int16_t> frame = tone.nextFrame();
    ASSERT_EQ(frame.size(), 480u);
    const auto [low, high] = std::minmax_element(frame.begin(), frame.end());
    // Audible (not silence) but quiet: peaks near 3% of full scale.
    EXPECT_GT(*high, 900);
    EXPECT_LT(*high, 1100);
    EXPECT_LT(*low, -900);
    EXPECT_GT(*low, -1100);
}

TEST(ToneGenerator, SuccessiveFramesContinueTheWave)
{
    ToneGenerator tone(440.0, 0.5);
    const std::vector<int16_t> first = tone.nextFrame();
    const std::vector<int16_t> second = tone.nextFrame();
    // The step across the frame boundary is no larger than a step inside a frame.
    int largestStep = 0;
    for (size_t i = 1; i < first.size(); ++i)
        largestStep = std::max(largestStep, std::abs(first[i] - first[i - 1]));
    EXPECT_LE(std::abs(second.front() - first.back()), largestStep + 1);
}
