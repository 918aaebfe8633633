// The OPL renderer: writes land on the native sample their clock gives, and
// the resampled stream keeps the chip's pitch and the run's length at every
// output rate.
#include "outputs/opl_renderer.h"

#include "audio_test_util.h"
#include "opl_tone.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using outputs::OPL_NATIVE_RATE_HZ;

// A core that generates silence and notes how many frames it had generated
// when each write came.
struct WriteLog {
    struct Entry {
        uint64_t frame;
        uint8_t reg;
        uint8_t value;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    std::vector<Entry> entries;
    uint64_t frames = 0;
};

class RecordingCore : public outputs::OplCore {
public:
    explicit RecordingCore(WriteLog& log) : log_(log) {}
    void reset() override {}
    void write(uint8_t reg, uint8_t value) override {
        log_.entries.push_back({log_.frames, reg, value});
    }
    void generate(int16_t* out, size_t frames) override {
        std::fill(out, out + frames, int16_t{0});
        log_.frames += frames;
    }

private:
    WriteLog& log_;
};

// A real core whose native output is kept for inspection.
class TappedCore : public outputs::OplCore {
public:
    TappedCore(std::unique_ptr<outputs::OplCore> core, std::vector<int16_t>& tap)
        : core_(std::move(core)), tap_(tap) {}
    void reset() override { core_->reset(); }
    void write(uint8_t reg, uint8_t value) override { core_->write(reg, value); }
    void generate(int16_t* out, size_t frames) override {
        core_->generate(out, frames);
        tap_.insert(tap_.end(), out, out + frames);
    }

private:
    std::unique_ptr<outputs::OplCore> core_;
    std::vector<int16_t>& tap_;
};

void program_tone(outputs::OplRenderer& renderer, pc::Clock at) {
    for (const auto& w : opl_tone::SETUP) renderer.on_opl_write(at, w.reg, w.value);
}

TEST(OplRenderer, EachWriteLandsOnTheNativeFrameOfItsClock) {
    // Clocks off every buffer edge, pairs within one native frame, one ten
    // seconds in.
    const pc::Clock clocks[] = {0, 1, 12, 13, 12'345, 12'347, 4'000'017, pc::PIT_HZ * 10ULL + 7};
    WriteLog log;
    audio_test::MemorySink sink(48000);
    outputs::OplRenderer renderer(std::make_unique<RecordingCore>(log), sink);
    std::vector<WriteLog::Entry> expected;
    uint8_t value = 0;
    for (pc::Clock c : clocks) {
        renderer.on_opl_write(c, 0xA0, value);
        expected.push_back({pc::units_from_clocks(c, OPL_NATIVE_RATE_HZ), 0xA0, value});
        ++value;
    }
    EXPECT_EQ(log.entries, expected);
    const pc::Clock end = clocks[std::size(clocks) - 1] + 1000;
    renderer.finish(end);
    EXPECT_EQ(log.frames, pc::units_from_clocks(end, OPL_NATIVE_RATE_HZ));
    EXPECT_EQ(sink.frames(), pc::units_from_clocks(end, 48000));
    EXPECT_TRUE(sink.finished);
}

TEST(OplRenderer, AKeyOnSoundsFromTheFrameOfItsClock) {
    std::vector<int16_t> native;
    audio_test::MemorySink sink(48000);
    outputs::OplRenderer renderer(
        std::make_unique<TappedCore>(outputs::make_opl_core("nuked"), native), sink);
    program_tone(renderer, 0);
    const pc::Clock key_on = 123'457; // about 103 ms, inside a render chunk
    renderer.on_opl_write(key_on, opl_tone::KEY_ON.reg, opl_tone::KEY_ON.value);
    renderer.finish(key_on + pc::PIT_HZ / 4);

    const uint64_t onset = pc::units_from_clocks(key_on, OPL_NATIVE_RATE_HZ);
    ASSERT_GT(native.size(), onset + 100);
    EXPECT_EQ(audio_test::peak(native, 0, onset), 0);
    EXPECT_NE(native[onset], 0);

    // After resampling the onset stays where the clock puts it, give or take
    // the filter's ringing.
    const auto left = sink.left();
    const uint64_t out_onset = pc::units_from_clocks(key_on, 48000);
    EXPECT_LT(audio_test::peak(left, 0, out_onset - 48), 0.001);
    EXPECT_GT(audio_test::peak(left, out_onset, out_onset + 48), 0.05);
}

class AtRate : public ::testing::TestWithParam<uint32_t> {};

TEST_P(AtRate, TheToneKeepsItsPitchAndTheStreamItsLength) {
    const uint32_t rate = GetParam();
    audio_test::MemorySink sink(rate);
    outputs::OplRenderer renderer(outputs::make_opl_core(outputs::DEFAULT_OPL_CORE), sink);
    program_tone(renderer, 0);
    renderer.on_opl_write(1000, opl_tone::KEY_ON.reg, opl_tone::KEY_ON.value);
    const pc::Clock end = pc::PIT_HZ + 321; // a little over a second
    renderer.finish(end);

    ASSERT_EQ(sink.frames(), pc::units_from_clocks(end, rate));
    EXPECT_EQ(renderer.output_frames(), sink.frames());
    EXPECT_TRUE(sink.finished);
    for (size_t i = 0; i < sink.samples.size(); i += 2)
        ASSERT_EQ(sink.samples[i], sink.samples[i + 1]) << "frame " << i / 2;
    const auto left = sink.left();
    EXPECT_NEAR(audio_test::frequency_hz(left, rate / 10, left.size() - rate / 10, rate),
                opl_tone::FREQUENCY_HZ, opl_tone::FREQUENCY_HZ * 0.01);
    EXPECT_GT(audio_test::rms(left, rate / 10, left.size()), 0.05);
    // The resampler's last frames reach the sink too: the tone lasts to the end.
    EXPECT_GT(audio_test::rms(left, left.size() - rate / 200, left.size()), 0.05);
}

INSTANTIATE_TEST_SUITE_P(OplRenderer, AtRate,
                         ::testing::Values(48000u, 44100u, outputs::MIN_OUTPUT_RATE_HZ,
                                           outputs::MAX_OUTPUT_RATE_HZ),
                         [](const auto& p) { return std::to_string(p.param) + "Hz"; });

TEST(OplRenderer, RefusesRatesOutsideTheRange) {
    for (uint32_t rate : {outputs::MIN_OUTPUT_RATE_HZ - 1, outputs::MAX_OUTPUT_RATE_HZ + 1}) {
        audio_test::MemorySink sink(rate);
        EXPECT_THROW(outputs::OplRenderer(outputs::make_opl_core("nuked"), sink),
                     std::invalid_argument)
            << rate;
    }
}

TEST(OplRenderer, NothingIsRenderedOrWrittenAfterFinish) {
    WriteLog log;
    audio_test::MemorySink sink(44100);
    outputs::OplRenderer renderer(std::make_unique<RecordingCore>(log), sink);
    renderer.finish(pc::PIT_HZ);
    const size_t frames = sink.frames();
    renderer.on_opl_write(2 * pc::PIT_HZ, 0xB0, 0x32);
    renderer.render_until(3 * pc::PIT_HZ);
    renderer.finish(4 * pc::PIT_HZ);
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(sink.frames(), frames);
}

} // namespace
