// The OPL renderer: writes land on the native sample their clock gives, and
// the resampled stream keeps the chip's pitch and the run's length at every
// output rate.
#include "outputs/opl/opl_renderer.h"

#include "backends/adplug.h"
#include "backends/ebur128.h"
#include "backends/soxr.h"
#include "opl_tone.h"
#include "tests/support/audio_analysis.h"
#include "tests/support/audio_test_util.h"
#include "tests/support/param_names.h"
#include "tests/support/tapped_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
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

using rig::TappedCore;

// A core whose output is a level the writes set: register 0x10 + k holds
// bits 8k..8k+7 of a signed 16-bit level, held in every frame. A step of the
// chip's DAC with nothing else in it.
class LevelCore : public outputs::OplCore {
public:
    void reset() override { level_ = 0; }
    void write(uint8_t reg, uint8_t value) override {
        const int shift = (reg - 0x10) * 8;
        const auto bits = static_cast<uint16_t>((static_cast<uint16_t>(level_) & ~(0xFF << shift)) |
                                                (value << shift));
        level_ = static_cast<int16_t>(bits);
    }
    void generate(int16_t* out, size_t frames) override { std::fill(out, out + frames, level_); }

private:
    int16_t level_ = 0;
};

void set_level(outputs::OplRenderer& renderer, pc::Clock at, int16_t level) {
    const auto bits = static_cast<uint16_t>(level);
    renderer.on_opl_write(at, 0x10, static_cast<uint8_t>(bits & 0xFF));
    renderer.on_opl_write(at, 0x11, static_cast<uint8_t>(bits >> 8));
}

void program_tone(outputs::OplRenderer& renderer, pc::Clock at) {
    for (const auto& w : opl_tone::SETUP) renderer.on_opl_write(at, w.reg, w.value);
}

// Hardware: one register write through the ports (select, 6 status reads,
// value, 35 status reads) takes 43 PIT clocks.
constexpr pc::Clock WRITE_CLOCKS = 43;

// The tone, released slowly, then stopped the way the driver stops: every
// voice keyed off, then 0 into every register 0x01..0xF5 and the timer and
// test registers set again. The release rate goes to 0 while the carrier is
// still loud and the F-number to 0, so envelope and phase stand still: the
// chip holds a constant level. Returns the clock after the last write.
pc::Clock play_and_stop(outputs::OplRenderer& renderer, pc::Clock key_on, pc::Clock stop) {
    program_tone(renderer, 0);
    renderer.on_opl_write(0, 0x83, 0x04); // carrier: sustain at full level, slow release
    renderer.on_opl_write(key_on, opl_tone::KEY_ON.reg, opl_tone::KEY_ON.value);
    pc::Clock at = stop;
    auto write = [&](uint8_t reg, uint8_t value) {
        renderer.on_opl_write(at, reg, value);
        at += WRITE_CLOCKS;
    };
    for (uint8_t voice = 0; voice < 9; ++voice) write(static_cast<uint8_t>(0xB0 + voice), 0x00);
    for (unsigned reg = 0x01; reg <= 0xF5; ++reg) write(static_cast<uint8_t>(reg), 0x00);
    write(0x04, 0x60);
    write(0x04, 0x80);
    write(0x01, 0x20);
    return at;
}

// The peak of left[first, last) as the loudness meter reads it, in dBFS.
double peak_dbfs(const std::vector<float>& left, size_t first, size_t last, uint32_t rate) {
    outputs::LoudnessMeter meter(rate);
    std::vector<float> stereo;
    for (size_t i = first; i < last; ++i) stereo.insert(stereo.end(), {left[i], left[i]});
    meter.write(stereo.data(), last - first);
    return meter.peak_dbfs();
}

TEST(OplRenderer, EachWriteLandsOnTheNativeFrameOfItsClock) {
    // Clocks off every buffer edge, pairs within one native frame, one ten
    // seconds in.
    const pc::Clock clocks[] = {0, 1, 12, 13, 12'345, 12'347, 4'000'017, pc::PIT_HZ * 10ULL + 7};
    WriteLog log;
    audio_test::MemorySink sink(48000);
    outputs::OplRenderer renderer(std::make_unique<RecordingCore>(log),
                                  outputs::make_soxr_resampler, sink);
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
        std::make_unique<TappedCore>(outputs::make_opl_core("nuked"), native),
        outputs::make_soxr_resampler, sink);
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
    outputs::OplRenderer renderer(outputs::make_opl_core(outputs::DEFAULT_OPL_CORE),
                                  outputs::make_soxr_resampler, sink);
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
        EXPECT_THROW(outputs::OplRenderer(outputs::make_opl_core("nuked"),
                                          outputs::make_soxr_resampler, sink),
                     std::invalid_argument)
            << rate;
    }
}

TEST(OplRenderer, NothingIsRenderedOrWrittenAfterFinish) {
    WriteLog log;
    audio_test::MemorySink sink(44100);
    outputs::OplRenderer renderer(std::make_unique<RecordingCore>(log),
                                  outputs::make_soxr_resampler, sink);
    renderer.finish(pc::PIT_HZ);
    const size_t frames = sink.frames();
    renderer.on_opl_write(2 * pc::PIT_HZ, 0xB0, 0x32);
    renderer.render_until(3 * pc::PIT_HZ);
    renderer.finish(4 * pc::PIT_HZ);
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(sink.frames(), frames);
}

TEST(OplRenderer, TheCardLetsAStepDecayWithItsTimeConstantAndRawHoldsIt) {
    constexpr uint32_t RATE = 48000;
    constexpr int16_t STEP = 16384; // half of full scale
    const pc::Clock step_at = pc::PIT_HZ / 2 + 77;
    const pc::Clock end = step_at + 2 * pc::PIT_HZ;
    audio_test::MemorySink card_sink(RATE), raw_sink(RATE);
    outputs::OplRenderer card(std::make_unique<LevelCore>(), outputs::make_soxr_resampler,
                              card_sink);
    outputs::OplRenderer raw(std::make_unique<LevelCore>(), outputs::make_soxr_resampler, raw_sink,
                             outputs::OplOutput::raw);
    for (auto* r : {&card, &raw}) {
        set_level(*r, 0, 0);
        set_level(*r, step_at, STEP);
        r->finish(end);
    }
    const auto card_left = card_sink.left();
    const auto raw_left = raw_sink.left();
    // The step as the output frames see it: the native frame of its clock.
    const double step_s = static_cast<double>(pc::units_from_clocks(step_at, OPL_NATIVE_RATE_HZ)) /
                          OPL_NATIVE_RATE_HZ;
    for (double after_s : {0.005, 0.05, 0.1, 0.2, 0.5, 1.0, 1.9}) {
        const auto frame = static_cast<size_t>(std::llround((step_s + after_s) * RATE));
        const double t = static_cast<double>(frame) / RATE - step_s;
        const double expected = 0.5 * std::exp(-t / outputs::OPL_CARD_TIME_CONSTANT_S);
        EXPECT_NEAR(card_left[frame], expected, 1e-4) << after_s << " s after the step";
        EXPECT_NEAR(raw_left[frame], 0.5, 1e-4) << after_s << " s after the step";
    }
    EXPECT_NEAR(outputs::OPL_CARD_CORNER_HZ, 1.59, 0.01);
}

// The level gain matching a core to nuked's scales the card's output stage
// only: the raw output keeps the core's samples as they are. At the chip's
// own rate no resampler stands between, so both are exact.
TEST(OplRenderer, ACoresLevelGainScalesTheCardAndLeavesRawAsTheCoreGaveIt) {
    constexpr int16_t STEP = 16384;
    audio_test::MemorySink card_sink(OPL_NATIVE_RATE_HZ), raw_sink(OPL_NATIVE_RATE_HZ);
    const double gain = outputs::opl_core_level_gain("ken");
    outputs::OplRenderer card(std::make_unique<LevelCore>(), outputs::make_soxr_resampler,
                              card_sink, outputs::OplOutput::card, gain);
    outputs::OplRenderer raw(std::make_unique<LevelCore>(), outputs::make_soxr_resampler, raw_sink,
                             outputs::OplOutput::raw, gain);
    const pc::Clock step_at = pc::PIT_HZ / 10;
    for (auto* r : {&card, &raw}) {
        set_level(*r, 0, 0);
        set_level(*r, step_at, STEP);
        r->finish(step_at + pc::PIT_HZ / 10);
    }
    const size_t at = static_cast<size_t>(pc::units_from_clocks(step_at, OPL_NATIVE_RATE_HZ));
    EXPECT_EQ(raw_sink.left()[at], 0.5F);
    EXPECT_EQ(raw_sink.left().back(), 0.5F);
    EXPECT_FLOAT_EQ(card_sink.left()[at], static_cast<float>(0.5 * gain));
    EXPECT_THROW(outputs::OplRenderer(std::make_unique<LevelCore>(), outputs::make_soxr_resampler,
                                      card_sink, outputs::OplOutput::card, 0.0),
                 std::invalid_argument);
}

TEST(OplCoreLevel, MameAndKenComeDownToNukedsAndEveryOtherCoreKeepsItsLevel) {
    EXPECT_EQ(outputs::opl_core_level_gain("nuked"), 1.0);
    EXPECT_EQ(outputs::opl_core_level_gain("dosbox"), 1.0);
    EXPECT_EQ(outputs::opl_core_level_gain(outputs::OWN_OPL_CORE), 1.0);
    // A core of another name, one that equals nuked sample for sample, takes nuked's.
    EXPECT_EQ(outputs::opl_core_level_gain("a core to come"), 1.0);
    EXPECT_NEAR(20 * std::log10(outputs::opl_core_level_gain("mame")), -1.1, 1e-12);
    EXPECT_EQ(outputs::opl_core_level_gain("satoh"), outputs::opl_core_level_gain("mame"));
    EXPECT_NEAR(20 * std::log10(outputs::opl_core_level_gain("ken")), -6.4, 1e-12);
}

// A core that plays a sine of its own from its first frame on.
class SineCore : public outputs::OplCore {
public:
    SineCore(double hz, double amplitude) : hz_(hz), amplitude_(amplitude) {}
    void reset() override { frame_ = 0; }
    void write(uint8_t, uint8_t) override {}
    void generate(int16_t* out, size_t frames) override {
        for (size_t i = 0; i < frames; ++i, ++frame_)
            out[i] = static_cast<int16_t>(
                std::lround(amplitude_ * std::sin(2 * M_PI * hz_ * static_cast<double>(frame_) /
                                                  OPL_NATIVE_RATE_HZ)));
    }

private:
    double hz_;
    double amplitude_;
    uint64_t frame_ = 0;
};

TEST(OplRenderer, TheCardPassesA440HzToneWithinATenthOfADecibel) {
    constexpr uint32_t RATE = 48000;
    audio_test::MemorySink card_sink(RATE), raw_sink(RATE);
    outputs::OplRenderer card(std::make_unique<SineCore>(440.0, 16000.0),
                              outputs::make_soxr_resampler, card_sink);
    outputs::OplRenderer raw(std::make_unique<SineCore>(440.0, 16000.0),
                             outputs::make_soxr_resampler, raw_sink, outputs::OplOutput::raw);
    for (auto* r : {&card, &raw}) {
        r->on_opl_write(0, 0x01, 0x00);
        r->finish(2 * pc::PIT_HZ);
    }
    // The second second: the stage's start has long settled.
    const double card_rms = audio_test::rms(card_sink.left(), RATE, 2 * RATE);
    const double raw_rms = audio_test::rms(raw_sink.left(), RATE, 2 * RATE);
    ASSERT_GT(raw_rms, 0.3);
    EXPECT_NEAR(20 * std::log10(card_rms / raw_rms), 0.0, 0.1);
    EXPECT_NEAR(raw_rms, 16000.0 / 32768.0 / std::sqrt(2.0), 0.001);
}

class AfterTheStop : public ::testing::TestWithParam<std::string_view> {};

TEST_P(AfterTheStop, TheCardDecaysToSilenceWhereRawKeepsTheChipsOffset) {
    constexpr uint32_t RATE = 48000;
    const pc::Clock stop = pc::PIT_HZ / 2;
    audio_test::MemorySink card_sink(RATE), raw_sink(RATE);
    std::vector<float> card_left, raw_left;
    for (auto output : {outputs::OplOutput::card, outputs::OplOutput::raw}) {
        auto& sink = output == outputs::OplOutput::card ? card_sink : raw_sink;
        outputs::OplRenderer renderer(outputs::make_opl_core(GetParam()),
                                      outputs::make_soxr_resampler, sink, output);
        const pc::Clock stopped = play_and_stop(renderer, 1000, stop);
        renderer.finish(stopped + 3 * pc::PIT_HZ);
        (output == outputs::OplOutput::card ? card_left : raw_left) = sink.left();
    }
    // The third second after the stop.
    const size_t first = pc::units_from_clocks(stop, RATE) + 2 * RATE;
    const size_t last = first + RATE;
    ASSERT_LE(last, card_left.size());
    const double offset = audio::mean(raw_left, first, last);
    EXPECT_GT(std::abs(offset), 1e-3) << "the stop leaves the chip at a constant level";
    EXPECT_LT(audio::peak_to_peak(raw_left, first, last), std::abs(offset) / 4);
    EXPECT_NEAR(audio::mean(card_left, first, last), 0.0, 1e-4);
    EXPECT_LT(peak_dbfs(card_left, first, last, RATE), -80.0);
    // The burst at the stop itself comes through the card.
    const size_t at_stop = pc::units_from_clocks(stop, RATE);
    EXPECT_GT(audio_test::peak(card_left, at_stop, at_stop + RATE / 20), std::abs(offset) / 2);
}

// "ken" too: its emulator would let the level fall on after the clear, and
// the core holds it as the chip does (see KenCore).
INSTANTIATE_TEST_SUITE_P(OplRenderer, AfterTheStop, ::testing::ValuesIn(outputs::OPL_CORE_NAMES),
                         rig::PrintedName{});

TEST(OplRenderer, OutputNamesAreTheCommandLinesWords) {
    EXPECT_EQ(outputs::opl_output_from_name("card"), outputs::OplOutput::card);
    EXPECT_EQ(outputs::opl_output_from_name("raw"), outputs::OplOutput::raw);
    EXPECT_EQ(outputs::opl_output_from_name(outputs::OPL_OUTPUT_NAMES[0]),
              outputs::OplOutput::card);
    EXPECT_THROW(outputs::opl_output_from_name("line"), std::invalid_argument);
}

TEST(OplRenderer, BeforeTheFirstWriteNothingRunsAndTheSinkGetsExactZeros) {
    constexpr uint32_t RATE = 44100;
    WriteLog log;
    audio_test::MemorySink sink(RATE);
    outputs::OplRenderer renderer(std::make_unique<RecordingCore>(log),
                                  outputs::make_soxr_resampler, sink);
    for (pc::Clock at :
         {pc::Clock{0}, pc::Clock{5000}, pc::Clock{pc::PIT_HZ}, pc::Clock{3 * pc::PIT_HZ + 11}})
        renderer.render_until(at);
    EXPECT_FALSE(renderer.core_started());
    EXPECT_EQ(renderer.core_frames(), 0u);
    EXPECT_EQ(log.frames, 0u);
    EXPECT_EQ(renderer.native_frames(),
              pc::units_from_clocks(3 * pc::PIT_HZ + 11, OPL_NATIVE_RATE_HZ));
    // Silence flows while nothing sounds, at most the resampler's pre-roll behind.
    const auto behind =
        static_cast<uint64_t>(std::ceil(outputs::OplRenderer::RESAMPLER_PRE_ROLL_S * RATE) + 1);
    EXPECT_GE(sink.frames() + behind, pc::units_from_clocks(3 * pc::PIT_HZ, RATE));

    const pc::Clock first_write = 4 * pc::PIT_HZ + 5;
    renderer.on_opl_write(first_write, 0xB0, 0x20);
    EXPECT_TRUE(renderer.core_started());
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].frame, 0u) << "the core starts at the first write";
    const pc::Clock end = 5 * pc::PIT_HZ;
    renderer.finish(end);
    EXPECT_EQ(log.frames, pc::units_from_clocks(end, OPL_NATIVE_RATE_HZ) -
                              pc::units_from_clocks(first_write, OPL_NATIVE_RATE_HZ));
    EXPECT_EQ(renderer.core_frames(), log.frames);
    EXPECT_EQ(sink.frames(), pc::units_from_clocks(end, RATE));
    const size_t silent = pc::units_from_clocks(first_write, RATE) - behind;
    for (size_t i = 0; i < 2 * silent; ++i) ASSERT_EQ(sink.samples[i], 0.0F) << "sample " << i;
}

TEST(OplRenderer, AChipNeverWrittenGivesExactZerosOfTheRunsLength) {
    WriteLog log;
    audio_test::MemorySink sink(48000);
    outputs::OplRenderer renderer(std::make_unique<RecordingCore>(log),
                                  outputs::make_soxr_resampler, sink);
    const pc::Clock end = 7 * pc::PIT_HZ + 123;
    renderer.finish(end);
    EXPECT_EQ(log.frames, 0u);
    EXPECT_FALSE(renderer.core_started());
    EXPECT_EQ(sink.frames(), pc::units_from_clocks(end, 48000));
    EXPECT_TRUE(sink.finished);
    EXPECT_TRUE(
        std::all_of(sink.samples.begin(), sink.samples.end(), [](float s) { return s == 0; }));
}

// Rates whose native and output frames meet every 1/12 s (48000), 1/36 s
// (44100), 1/4 s (8000), 1 s (44101, no common factor) and 1/12 s (192000).
class SplitAtRate : public ::testing::TestWithParam<uint32_t> {};

// A tone programmed late, played, released and played again, on the
// default core through the card; `split` renders up to every clock in it
// as well.
std::vector<float> render_song(uint32_t rate, const std::vector<pc::Clock>& split) {
    audio_test::MemorySink sink(rate);
    outputs::OplRenderer renderer(outputs::make_opl_core(outputs::DEFAULT_OPL_CORE),
                                  outputs::make_soxr_resampler, sink);
    struct Step {
        pc::Clock at;
        opl_tone::RegisterWrite write;
    };
    std::vector<Step> steps;
    const pc::Clock first = pc::PIT_HZ * 3 / 4 + 19;
    for (const auto& w : opl_tone::SETUP) steps.push_back({first, w});
    steps.push_back({first + 2345, opl_tone::KEY_ON});
    steps.push_back({first + pc::PIT_HZ / 3, opl_tone::KEY_OFF});
    steps.push_back({first + pc::PIT_HZ / 2 + 7, opl_tone::KEY_ON});
    size_t next_split = 0;
    for (const Step& s : steps) {
        while (next_split < split.size() && split[next_split] < s.at)
            renderer.render_until(split[next_split++]);
        renderer.on_opl_write(s.at, s.write.reg, s.write.value);
    }
    const pc::Clock end = first + pc::PIT_HZ;
    while (next_split < split.size() && split[next_split] < end)
        renderer.render_until(split[next_split++]);
    renderer.finish(end);
    return sink.samples;
}

TEST_P(SplitAtRate, TheSamplesAreTheSameHoweverRenderingIsSplit) {
    const uint32_t rate = GetParam();
    const auto whole = render_song(rate, {});
    ASSERT_EQ(whole.size(), 2 * pc::units_from_clocks(pc::PIT_HZ * 7 / 4 + 19, rate));
    // Live-like: every 10 ms, at odd clocks; and uneven splits from a
    // fixed pseudo-random sequence, some within one native frame.
    std::vector<pc::Clock> every_10ms, uneven;
    for (pc::Clock c = 7; c < 2 * pc::PIT_HZ; c += pc::PIT_HZ / 100) every_10ms.push_back(c);
    uint64_t x = 12345;
    for (pc::Clock c = 0; c < 2 * pc::PIT_HZ;) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        c += 1 + (x >> 33) % 40000;
        uneven.push_back(c);
    }
    EXPECT_EQ(render_song(rate, every_10ms), whole);
    EXPECT_EQ(render_song(rate, uneven), whole);
}

INSTANTIATE_TEST_SUITE_P(OplRenderer, SplitAtRate,
                         ::testing::Values(48000u, 44100u, 8000u, 44101u, 192000u),
                         [](const auto& p) { return std::to_string(p.param) + "Hz"; });

// The same tone, keyed on at the same clock, with the chip first written at
// clock 0 (the resampler runs from the start) or just before the key-on
// (it starts late): the output frames agree, so a late start keeps the
// stream on virtual time to a fraction of a sample.
TEST_P(SplitAtRate, AToneStartedLateBeginsAtTheOutputFrameOfItsClock) {
    const uint32_t rate = GetParam();
    const pc::Clock key_on = pc::PIT_HZ + 4321;
    const pc::Clock end = key_on + pc::PIT_HZ / 2;
    std::vector<float> left[2];
    std::vector<int16_t> native[2];
    const pc::Clock first_write[2] = {0, key_on - 3000};
    for (int k = 0; k < 2; ++k) {
        audio_test::MemorySink sink(rate);
        outputs::OplRenderer renderer(
            std::make_unique<TappedCore>(outputs::make_opl_core("nuked"), native[k]),
            outputs::make_soxr_resampler, sink, outputs::OplOutput::raw);
        program_tone(renderer, first_write[k]);
        renderer.on_opl_write(key_on, opl_tone::KEY_ON.reg, opl_tone::KEY_ON.value);
        renderer.finish(end);
        left[k] = sink.left();
    }
    // The chip plays the same from the key-on whenever it started.
    const size_t native_on = pc::units_from_clocks(key_on, OPL_NATIVE_RATE_HZ);
    const size_t late_start = pc::units_from_clocks(first_write[1], OPL_NATIVE_RATE_HZ);
    ASSERT_EQ(native[0].size(), pc::units_from_clocks(end, OPL_NATIVE_RATE_HZ));
    ASSERT_TRUE(std::equal(native[0].begin() + static_cast<long>(native_on), native[0].end(),
                           native[1].begin() + static_cast<long>(native_on - late_start)));

    const size_t onset = pc::units_from_clocks(key_on, rate);
    ASSERT_EQ(left[0].size(), left[1].size());
    EXPECT_LT(audio_test::peak(left[1], 0, onset - rate / 50), 1e-4);
    EXPECT_GT(audio_test::peak(left[1], onset, onset + rate / 1000 + 2), 0.01);
    double worst = 0;
    for (size_t i = 0; i < left[0].size(); ++i)
        worst = std::max(worst, std::abs(static_cast<double>(left[0][i]) - left[1][i]));
    EXPECT_LT(worst, 1e-4);
}

} // namespace
