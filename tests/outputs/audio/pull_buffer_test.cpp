// The pull buffer: frames come out in the order they went in, however the
// writes and takes are sized, across the ring's end and after it grows.
#include "outputs/audio/pull_buffer.h"

#include "tests/support/param_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A frame whose samples say its number and channel, exact in float.
float sample(uint64_t frame, size_t channel) {
    return static_cast<float>(frame * 2 + channel) / 65536.0F;
}

struct Traffic {
    std::string name;
    uint64_t capacity;
    size_t write_frames;
    size_t take_frames;
    uint64_t grows_to; // the capacity at the end
};

class PullBufferTraffic : public ::testing::TestWithParam<Traffic> {};

TEST_P(PullBufferTraffic, GivesEveryFrameOnceInOrder) {
    const Traffic& t = GetParam();
    outputs::PullBuffer buffer(48000, t.capacity);
    uint64_t written = 0;
    uint64_t taken = 0;
    std::vector<float> block(2 * t.write_frames);
    std::vector<float> out(2 * t.take_frames);
    for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < t.write_frames; ++i) {
            block[2 * i] = sample(written + i, 0);
            block[2 * i + 1] = sample(written + i, 1);
        }
        buffer.write(block.data(), t.write_frames);
        written += t.write_frames;
        ASSERT_EQ(buffer.held(), written - taken);
        const size_t n = buffer.take(out.data(), t.take_frames);
        ASSERT_EQ(n, std::min<uint64_t>(t.take_frames, written - taken));
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(out[2 * i], sample(taken + i, 0)) << "frame " << taken + i;
            ASSERT_EQ(out[2 * i + 1], sample(taken + i, 1)) << "frame " << taken + i;
        }
        taken += n;
    }
    EXPECT_EQ(buffer.capacity(), t.grows_to);
    EXPECT_FALSE(buffer.ended());
    buffer.finish();
    EXPECT_TRUE(buffer.ended());
}

INSTANTIATE_TEST_SUITE_P(PullBuffer, PullBufferTraffic,
                         ::testing::Values(Traffic{"AcrossTheRingsEnd", 100, 30, 30, 100},
                                           Traffic{"TakingMoreThanIsHeld", 100, 30, 45, 100},
                                           // Writes outrun takes by 10 frames a round: 500 held at
                                           // the end, the ring doubling from 100 to 800.
                                           Traffic{"GrowingWhileFramesAreHeld", 100, 40, 30, 800},
                                           Traffic{"OneWriteLargerThanTwiceTheRing", 10, 45, 45,
                                                   45}),
                         rig::FieldName{});

} // namespace
