#include "CoreAudioSource.h"
#include "CoreClient.h"
#include "OwnedHandle.h"
#include "support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <thread>

using namespace velk::rtc;
using namespace std::chrono_literals;
using velk::test::spinUntil;

// A source let go with seconds of samples still queued. The core's capture
// thread reads the queue every 10 ms and is not stopped before the queue is
// freed; with the queue cleared first it reads nothing freed (the sanitizer
// build catches such a read at once: before the queue was cleared, every run
// of this test did). The release comes at every offset within the
// capture thread's 10 ms, and only once the core has answered for each frame.
TEST(CoreAudioSource, ASourceLetGoWithSecondsQueuedIsReleasedOnlyEmpty)
{
    ASSERT_EQ(CoreClient::instance().start(CoreLibraryPaths::defaults()), std::nullopt);
    const int handlesBefore = OwnedHandle::live();
    constexpr int sampleRate = 48000;
    constexpr int framesQueued = 900; // 9 s of a 10 s queue: each is accepted at once
    for (int i = 0; i < 150; ++i) {
        std::shared_ptr<CoreAudioSource> source = CoreAudioSource::create(sampleRate, 1, 10000);
        ASSERT_NE(source, nullptr);
        for (int frame = 0; frame < framesQueued; ++frame)
            ASSERT_TRUE(source->capture(std::vector<int16_t>(sampleRate / 100, int16_t(1000 + frame))));
        EXPECT_EQ(source->capturesInFlight(), framesQueued);
        std::this_thread::sleep_for(std::chrono::microseconds(20000 + (i % 10) * 1000 + (i % 7) * 137));
        // Held by the frames still unanswered; released with the last answer.
        std::weak_ptr<CoreAudioSource> held = source;
        source.reset();
        ASSERT_TRUE(spinUntil([&] { return held.expired(); }, 30s)) << "iteration " << i;
    }
    EXPECT_EQ(OwnedHandle::live(), handlesBefore);
}
