// The skip stage: the stretches asked for are left out, wherever the writes
// split the stream, and every other frame passes in order, untouched.
#include "outputs/audio/audio_skip.h"

#include "tests/support/audio_test_util.h"
#include "tests/support/param_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

struct SkipCase {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> stretches; // asked for before any write
    std::vector<size_t> writes;                           // frames of each write, in turn
    std::vector<uint64_t> expected;                       // the input frames that pass
};

class Skip : public ::testing::TestWithParam<SkipCase> {};

TEST_P(Skip, LeavesOutTheStretchesAndPassesTheRestInOrder) {
    const SkipCase& c = GetParam();
    audio_test::MemorySink sink(48000);
    outputs::AudioSkip skip(sink);
    for (const auto& [from, to] : c.stretches) skip.skip(from, to);
    uint64_t frame = 0;
    for (const size_t n : c.writes) {
        // Each frame carries its own number, left and right.
        std::vector<float> block;
        for (size_t i = 0; i < n; ++i, ++frame)
            block.insert(block.end(), {static_cast<float>(frame), -static_cast<float>(frame)});
        skip.write(block.data(), n);
    }
    std::vector<uint64_t> passed;
    for (size_t i = 0; i < sink.samples.size(); i += 2) {
        passed.push_back(static_cast<uint64_t>(sink.samples[i]));
        EXPECT_EQ(sink.samples[i + 1], -sink.samples[i]);
    }
    EXPECT_EQ(passed, c.expected);
    EXPECT_EQ(skip.frames_in(), frame);
    EXPECT_EQ(skip.frames_left_out(), frame - passed.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Skip,
    ::testing::Values(SkipCase{"NoStretch", {}, {3, 2}, {0, 1, 2, 3, 4}},
                      SkipCase{"OneStretchInOneWrite", {{2, 5}}, {8}, {0, 1, 5, 6, 7}},
                      SkipCase{"AcrossWrites", {{2, 5}}, {1, 2, 1, 1, 3}, {0, 1, 5, 6, 7}},
                      SkipCase{"FromTheFirstFrame", {{0, 3}}, {2, 3}, {3, 4}},
                      SkipCase{"TwoStretches", {{1, 2}, {4, 6}}, {7}, {0, 2, 3, 6}},
                      SkipCase{"AnOverlapStartsAtTheLastEnd", {{1, 3}, {2, 4}}, {6}, {0, 4, 5}},
                      SkipCase{"AnEmptyStretchIsNothing", {{3, 3}}, {5}, {0, 1, 2, 3, 4}}),
    rig::FieldName{});

TEST(Skip, AStretchAskedForLateBeginsAtTheFramesWrittenAlready) {
    audio_test::MemorySink sink(48000);
    outputs::AudioSkip skip(sink);
    const std::vector<float> four(8, 1.0F);
    skip.write(four.data(), 4);
    skip.skip(2, 6); // frames 2 and 3 have passed: frames 4 and 5 are left out
    skip.write(four.data(), 4);
    EXPECT_EQ(sink.frames(), 6U);
    EXPECT_EQ(skip.frames_left_out(), 2U);
}

} // namespace
