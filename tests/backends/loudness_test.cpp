// The loudness meter reads the reference signals of EBU R128 / ITU-R BS.1770
// as the standard gives them.
#include "backends/ebur128.h"

#include "tests/support/param_names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using Peak = outputs::LoudnessMeter::Peak;

// `seconds` of a sine of `hz` at `left_dbfs` and `right_dbfs` (-infinity:
// silent), starting at `phase`, as interleaved stereo.
std::vector<float> sine(uint32_t rate, double hz, double left_dbfs, double right_dbfs,
                        double seconds, double phase = 0) {
    const auto frames = static_cast<size_t>(seconds * rate);
    const double left = std::pow(10.0, left_dbfs / 20), right = std::pow(10.0, right_dbfs / 20);
    std::vector<float> out(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        const double s = std::sin(2 * M_PI * hz * static_cast<double>(i) / rate + phase);
        out[2 * i] = static_cast<float>(left * s);
        out[2 * i + 1] = static_cast<float>(right * s);
    }
    return out;
}

struct LoudnessCase {
    const char* name;
    uint32_t rate;
    double left_dbfs;
    double right_dbfs;
    double lufs;
};

// A 1 kHz sine is where the K-weighting has a gain of about +0.69 dB, which
// the -0.691 of the formula takes off again: a sine at X dBFS in both
// channels reads X LUFS, in one channel only X - 3.01 LUFS.
constexpr double SILENT = -std::numeric_limits<double>::infinity();
constexpr LoudnessCase LOUDNESS_CASES[] = {
    {"EbuTech3341Case1", 48000, -23, -23, -23.0},
    {"EbuTech3341Case2", 48000, -33, -33, -33.0},
    {"FullScaleInOneChannel", 48000, 0, SILENT, -3.01},
    {"FullScaleInBoth", 48000, 0, 0, 0.0},
    {"FullScaleInOneChannelAt44100", 44100, 0, SILENT, -3.01},
    {"MinusTwentyAt8000", 8000, -20, -20, -20.0},
};

class Reads : public ::testing::TestWithParam<LoudnessCase> {};

TEST_P(Reads, TheIntegratedLoudnessOfA1kHzSineWithinATenthOfAnLU) {
    const LoudnessCase& c = GetParam();
    outputs::LoudnessMeter meter(c.rate);
    const auto signal = sine(c.rate, 1000, c.left_dbfs, c.right_dbfs, 20);
    // In uneven pieces, as a renderer delivers them.
    for (size_t at = 0, n = 1; at < signal.size() / 2; at += n, n = n * 7 % 4099 + 1)
        meter.write(signal.data() + 2 * at, std::min(n, signal.size() / 2 - at));
    EXPECT_EQ(meter.frames(), signal.size() / 2);
    EXPECT_NEAR(meter.integrated_lufs(), c.lufs, 0.1);
    EXPECT_NEAR(meter.peak_dbfs(), std::max(c.left_dbfs, c.right_dbfs), 0.01);
}

INSTANTIATE_TEST_SUITE_P(LoudnessMeter, Reads, ::testing::ValuesIn(LOUDNESS_CASES),
                         rig::FieldName{});

TEST(LoudnessMeter, TruePeakFindsThePeakBetweenTheSamples) {
    // A quarter of the rate, 45 degrees off: every sample at 0.707 of a
    // full-scale sine, its crests between them.
    constexpr uint32_t RATE = 48000;
    const auto signal = sine(RATE, RATE / 4.0, 0, 0, 2, M_PI / 4);
    outputs::LoudnessMeter sample(RATE, Peak::sample), true_peak(RATE, Peak::true_);
    for (auto* m : {&sample, &true_peak}) m->write(signal.data(), signal.size() / 2);
    EXPECT_NEAR(sample.peak_dbfs(), -3.01, 0.01);
    EXPECT_NEAR(true_peak.peak_dbfs(), 0.0, 0.2);
}

TEST(LoudnessMeter, SilenceReadsMinusInfinity) {
    outputs::LoudnessMeter meter(44100);
    const std::vector<float> silence(2 * 44100 * 3, 0.0F);
    meter.write(silence.data(), silence.size() / 2);
    EXPECT_EQ(meter.integrated_lufs(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(meter.peak_dbfs(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(meter.peak(), 0.0);
}

TEST(LoudnessMeter, KeepsItsFiguresAfterFinishAndRefusesMoreFrames) {
    outputs::LoudnessMeter meter(48000);
    const auto signal = sine(48000, 1000, -23, -23, 5);
    meter.write(signal.data(), signal.size() / 2);
    meter.finish();
    EXPECT_TRUE(meter.finished());
    EXPECT_NEAR(meter.integrated_lufs(), -23.0, 0.1);
    EXPECT_THROW(meter.write(signal.data(), 1), std::logic_error);
}

TEST(LoudnessMeter, RefusesRatesOutsideTheRange) {
    for (uint32_t rate : {outputs::MIN_OUTPUT_RATE_HZ - 1, outputs::MAX_OUTPUT_RATE_HZ + 1})
        EXPECT_THROW(outputs::LoudnessMeter{rate}, std::invalid_argument) << rate;
}

} // namespace
