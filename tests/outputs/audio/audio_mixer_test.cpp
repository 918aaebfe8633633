// The audio mixer: inputs aligned to virtual time but delivered at their own
// moments are summed frame by frame, and only what every input has is passed on.
#include "outputs/audio/audio_mixer.h"

#include "tests/support/audio_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using audio_test::MemorySink;

constexpr uint32_t RATE_HZ = 48000;

// Input `input`'s sample of `frame` on `channel`: distinct for every input,
// frame and channel, exact in float, so any misalignment shows.
float sample(size_t input, uint64_t frame, size_t channel) {
    return static_cast<float>((frame % 4096) * 4 + channel * 2 + 1) *
           (input == 0 ? 1.0F / 65536 : -1.0F / 1048576);
}

// Writes frames [from, from + count) of input `input`.
void deliver(outputs::AudioMixer& mixer, size_t input, uint64_t from, size_t count) {
    std::vector<float> block(2 * count);
    for (size_t i = 0; i < count; ++i) {
        block[2 * i] = sample(input, from + i, 0);
        block[2 * i + 1] = sample(input, from + i, 1);
    }
    mixer.input(input).write(block.data(), count);
}

// Checks that `sink` holds exactly frames [0, frames) of the sum, the inputs
// being silent from their own lengths on.
void expect_sum(const MemorySink& sink, uint64_t frames, const std::vector<uint64_t>& lengths) {
    ASSERT_EQ(sink.frames(), frames);
    for (uint64_t f = 0; f < frames; ++f) {
        for (size_t ch = 0; ch < 2; ++ch) {
            float expected = 0.0F;
            for (size_t in = 0; in < lengths.size(); ++in)
                if (f < lengths[in]) expected += sample(in, f, ch);
            ASSERT_EQ(sink.samples[2 * f + ch], expected) << "frame " << f << " channel " << ch;
        }
    }
}

TEST(AudioMixer, SumsAlignedFramesExactlyAndPassesOnOnlyWhatEveryInputHasDelivered) {
    MemorySink sink(RATE_HZ);
    outputs::AudioMixer mixer(sink, 2);
    EXPECT_EQ(mixer.input(0).rate_hz(), RATE_HZ);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<size_t> size(0, 3000);
    std::vector<uint64_t> delivered = {0, 0};
    for (int step = 0; step < 400; ++step) {
        // Either input, in blocks of any size, as long as neither gets more
        // than the mixer's bound ahead of the other.
        const size_t in = rng() % 2;
        const uint64_t other = delivered[1 - in];
        const uint64_t limit = other + mixer.max_ahead_frames();
        const size_t n = std::min<uint64_t>(size(rng), limit - delivered[in]);
        deliver(mixer, in, delivered[in], n);
        delivered[in] += n;
        ASSERT_EQ(mixer.mixed_frames(), std::min(delivered[0], delivered[1])) << "step " << step;
    }
    EXPECT_FALSE(sink.finished);
    mixer.input(0).finish();
    EXPECT_FALSE(sink.finished);
    mixer.input(1).finish();
    EXPECT_TRUE(sink.finished);
    expect_sum(sink, std::max(delivered[0], delivered[1]), delivered);
}

TEST(AudioMixer, AFinishedInputIsSilenceAndTheOutputEndsWithTheLongestInput) {
    MemorySink sink(RATE_HZ);
    outputs::AudioMixer mixer(sink, 3);
    deliver(mixer, 0, 0, 100);
    deliver(mixer, 1, 0, 250);
    EXPECT_EQ(mixer.mixed_frames(), 0u); // input 2 has delivered nothing
    mixer.input(2).finish();
    EXPECT_EQ(mixer.mixed_frames(), 100u);
    mixer.input(0).finish();
    EXPECT_EQ(mixer.mixed_frames(), 250u); // no longer held back by input 0
    deliver(mixer, 1, 250, 50);
    EXPECT_FALSE(sink.finished);
    mixer.input(1).finish();
    EXPECT_TRUE(sink.finished);
    expect_sum(sink, 300, {100, 300, 0});
    EXPECT_THROW(deliver(mixer, 0, 100, 1), std::logic_error);
}

TEST(AudioMixer, AnInputTooFarAheadThrowsAndNothingIsDropped) {
    MemorySink sink(RATE_HZ);
    outputs::AudioMixer mixer(sink, 2);
    const uint64_t bound = mixer.max_ahead_frames();
    EXPECT_EQ(bound, uint64_t{RATE_HZ} * outputs::AudioMixer::MAX_AHEAD_MS / 1000);
    deliver(mixer, 1, 0, 10);
    deliver(mixer, 0, 0, static_cast<size_t>(bound + 10)); // exactly the bound ahead of input 1
    EXPECT_EQ(mixer.mixed_frames(), 10u);
    EXPECT_THROW(deliver(mixer, 0, bound + 10, 1), std::length_error);
    // What was delivered is all still there.
    deliver(mixer, 1, 10, static_cast<size_t>(bound + 1));
    EXPECT_EQ(mixer.mixed_frames(), bound + 10);
    expect_sum(sink, bound + 10, {bound + 10, bound + 11});
}

TEST(AudioMixer, RefusesNoInputsAndAnOutputRateOutOfRange) {
    MemorySink sink(RATE_HZ);
    EXPECT_THROW(outputs::AudioMixer(sink, 0), std::invalid_argument);
    MemorySink slow(outputs::MIN_OUTPUT_RATE_HZ - 1);
    EXPECT_THROW(outputs::AudioMixer(slow, 2), std::invalid_argument);
}

} // namespace
