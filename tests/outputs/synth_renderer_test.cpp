// The embedded synthesiser: MIDI messages sound at the frame of their clock
// through FluidSynth and the General MIDI soundfont, and stop when told.
#include "outputs/synth_renderer.h"

#include "audio_test_util.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using audio_test::MemorySink;
using outputs::SynthRenderer;
using outputs::SynthSettings;

// Below this a sample is silence: FluidSynth's reverb keeps a constant offset
// of about 1e-8 once it has run; a note at velocity 100 reaches 0.1.
constexpr double SILENCE = 1e-6;

constexpr uint8_t PIANO = 0;
constexpr uint8_t CHURCH_ORGAN = 19; // sustains as long as the key is held
constexpr uint8_t FLUTE = 73;
constexpr uint8_t SQUARE_LEAD = 80; // its zero crossings are those of its fundamental

// The clock at which frame `frame` of a `rate_hz` stream starts, or just after.
pc::Clock clock_of_frame(uint64_t frame, uint32_t rate_hz) {
    return pc::clocks_from_units(frame, rate_hz);
}

// The first frame whose left or right sample is not silence, or SIZE_MAX.
size_t onset(const MemorySink& sink) {
    for (size_t i = 0; i < sink.samples.size(); ++i)
        if (std::abs(sink.samples[i]) > SILENCE) return i / 2;
    return SIZE_MAX;
}

double peak_between(const MemorySink& sink, size_t first_frame, size_t last_frame) {
    return audio_test::peak(sink.samples, 2 * first_frame, 2 * last_frame);
}

class Synth {
public:
    explicit Synth(uint32_t rate_hz = 48000, SynthSettings settings = {})
        : sink(rate_hz), renderer(sink, settings) {}

    void send(pc::Clock at, std::initializer_list<uint8_t> bytes) {
        // Each byte one clock after the last, as the driver's writes come.
        for (uint8_t b : bytes) renderer.on_midi_byte(at++, b);
    }
    size_t frame_of(double seconds) const { return static_cast<size_t>(seconds * sink.rate); }
    pc::Clock clock_of(double seconds) const {
        return clock_of_frame(frame_of(seconds), sink.rate);
    }

    MemorySink sink;
    SynthRenderer renderer;
};

SynthSettings dry() {
    SynthSettings s;
    s.reverb = false;
    s.chorus = false;
    return s;
}

struct OnsetCase {
    uint32_t rate_hz;
    uint64_t frame; // where the Note On's last byte falls
};

class NoteOnset : public ::testing::TestWithParam<OnsetCase> {};

TEST_P(NoteOnset, IsSilentBeforeANoteOnAndSoundsWithinAMillisecondOfIt) {
    const auto [rate, frame] = GetParam();
    Synth synth(rate);
    synth.send(0, {0xC0, PIANO});
    const pc::Clock at = clock_of_frame(frame, rate) - 2; // the Note On's last byte on `frame`
    synth.send(at, {0x90, 60, 100});
    synth.renderer.finish(at + pc::PIT_HZ / 2);

    ASSERT_EQ(synth.sink.frames(), pc::units_from_clocks(at + pc::PIT_HZ / 2, rate));
    const size_t start = onset(synth.sink);
    const double ms_from_frame =
        (static_cast<double>(start) - static_cast<double>(frame)) * 1000.0 / rate;
    EXPECT_LE(std::abs(ms_from_frame), 1.0) << "onset at frame " << start;
    EXPECT_GT(peak_between(synth.sink, start, synth.sink.frames()), 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    SynthRenderer, NoteOnset,
    ::testing::Values(OnsetCase{48000, 4800}, OnsetCase{48000, 4801}, OnsetCase{48000, 4831},
                      OnsetCase{48000, 4832}, OnsetCase{48000, 4863}, OnsetCase{44100, 22051},
                      OnsetCase{96000, 96017}, OnsetCase{48000, 48000 * 20 + 1}),
    [](const auto& p) {
        return std::to_string(p.param.rate_hz) + "Hz_frame" + std::to_string(p.param.frame);
    });

TEST(SynthRenderer, TheSameMessagesGiveTheSameSamplesWhereverRenderingIsSplit) {
    Synth whole;
    Synth split;
    const pc::Clock note_on = whole.clock_of(0.1) + 7;
    const pc::Clock note_off = whole.clock_of(0.4) + 3;
    const pc::Clock end = whole.clock_of(0.8);
    for (Synth* s : {&whole, &split}) {
        if (s == &split) {
            // Idle calls at odd places, one just before each message.
            for (pc::Clock c = 0; c < note_on; c += 1013) s->renderer.render_until(c);
            s->renderer.render_until(note_on - 1);
        }
        s->send(note_on, {0x90, 64, 90});
        if (s == &split) {
            for (pc::Clock c = note_on; c < note_off; c += 4999) s->renderer.render_until(c);
            s->renderer.render_until(note_off - 1);
        }
        s->send(note_off, {0x80, 64, 0});
        s->renderer.finish(end);
    }
    ASSERT_EQ(whole.sink.frames(), split.sink.frames());
    EXPECT_GT(peak_between(whole.sink, 0, whole.sink.frames()), 0.05);
    for (size_t i = 0; i < whole.sink.samples.size(); ++i)
        ASSERT_EQ(whole.sink.samples[i], split.sink.samples[i]) << "sample " << i;
}

struct StopCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool stops;
};

class StopsTheSound : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopsTheSound, AHeldOrganFallsSilentAfterTheMessageAndItsRelease) {
    Synth synth;
    synth.send(0, {0xC0, CHURCH_ORGAN, 0x90, 60, 100, 64, 100});
    const pc::Clock stop = synth.clock_of(0.5);
    pc::Clock at = stop;
    for (uint8_t b : GetParam().bytes) synth.renderer.on_midi_byte(at++, b);
    synth.renderer.finish(synth.clock_of(4.0));

    EXPECT_GT(peak_between(synth.sink, synth.frame_of(0.2), synth.frame_of(0.5)), 0.05);
    const double tail = peak_between(synth.sink, synth.frame_of(3.0), synth.frame_of(4.0));
    if (GetParam().stops) {
        EXPECT_LT(tail, SILENCE);
    } else {
        EXPECT_GT(tail, 0.05);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SynthRenderer, StopsTheSound,
    ::testing::Values(StopCase{"AllNotesOff", {0xB0, 0x7B, 0x00}, true},
                      StopCase{"NoteOffsWithRunningStatus", {0x80, 60, 0, 64, 0}, true},
                      StopCase{"NoteOnsOfVelocityZero", {0x90, 60, 0, 64, 0}, true},
                      StopCase{"SystemReset", {0xFF}, true},
                      StopCase{"GeneralMidiSystemOn", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, true},
                      StopCase{"AllNotesOffOnAnotherChannel", {0xB1, 0x7B, 0x00}, false},
                      StopCase{"TimingClockAndTuneRequest", {0xF8, 0xF6}, false},
                      StopCase{"UnknownSysex", {0xF0, 0x41, 0x10, 0x16, 0x12, 0xF7}, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The frequency of a held A4 (440 Hz) after it has settled, on a dry synthesiser.
double held_a4_hz(std::initializer_list<uint8_t> setup) {
    Synth synth(48000, dry());
    synth.send(0, setup);
    synth.send(100, {0x90, 69, 100});
    synth.renderer.finish(synth.clock_of(1.0));
    const auto left = synth.sink.left();
    const size_t from = synth.frame_of(0.3);
    return audio_test::frequency_hz(left, from, left.size(), 48000.0);
}

TEST(SynthRenderer, PitchBendMovesTheNoteByItsRangeLeastSignificantByteFirst) {
    struct Case {
        uint8_t lsb, msb;
        double semitones; // the default range is two semitones either way
    };
    for (const Case c : {Case{0x00, 0x40, 0.0}, Case{0x7F, 0x7F, 2.0 * 8191 / 8192},
                         Case{0x00, 0x00, -2.0}, Case{0x00, 0x60, 1.0}}) {
        const double expected = 440.0 * std::pow(2.0, c.semitones / 12);
        EXPECT_NEAR(held_a4_hz({0xC0, SQUARE_LEAD, 0xE0, c.lsb, c.msb}), expected, expected * 0.005)
            << std::hex << int{c.lsb} << ' ' << int{c.msb};
    }
}

TEST(SynthRenderer, AProgramChangeChangesTheSoundOfItsChannelOnly) {
    Synth piano;
    Synth flute;
    Synth flute_elsewhere;
    const pc::Clock note = piano.clock_of(0.05);
    const pc::Clock end = piano.clock_of(0.6);
    piano.send(0, {0xC0, PIANO});
    flute.send(0, {0xC0, FLUTE});
    flute_elsewhere.send(0, {0xC0, PIANO, 0xC1, FLUTE});
    for (Synth* s : {&piano, &flute, &flute_elsewhere}) {
        s->send(note, {0x90, 72, 100});
        s->renderer.finish(end);
    }
    // Same note, same length, another instrument: the waveforms differ as
    // much as they are loud.
    const auto a = piano.sink.left();
    const auto b = flute.sink.left();
    ASSERT_EQ(a.size(), b.size());
    std::vector<float> difference(a.size());
    for (size_t i = 0; i < a.size(); ++i) difference[i] = a[i] - b[i];
    const size_t from = piano.frame_of(0.1);
    const double rms_a = audio_test::rms(a, from, a.size());
    const double rms_b = audio_test::rms(b, from, b.size());
    EXPECT_GT(rms_a, 0.005);
    EXPECT_GT(rms_b, 0.005);
    EXPECT_GT(audio_test::rms(difference, from, a.size()), 0.5 * std::min(rms_a, rms_b));
    // The flute on channel 2 leaves channel 1's piano exactly as it was.
    EXPECT_EQ(flute_elsewhere.sink.samples, piano.sink.samples);
}

TEST(SynthRenderer, FinishDeliversTheExactLengthAndIgnoresWhatComesAfter) {
    Synth synth(44100);
    synth.send(1000, {0x90, 60, 100});
    synth.renderer.render_until(synth.clock_of(0.3) + 5);
    EXPECT_EQ(synth.renderer.output_frames() % synth.renderer.block_frames(), 0u);
    const pc::Clock end = pc::PIT_HZ + 12345;
    synth.renderer.finish(end);
    ASSERT_TRUE(synth.sink.finished);
    EXPECT_EQ(synth.sink.frames(), pc::units_from_clocks(end, 44100));
    EXPECT_EQ(synth.renderer.output_frames(), synth.sink.frames());
    const size_t frames = synth.sink.frames();
    synth.send(end + 10, {0x90, 62, 100});
    synth.renderer.render_until(end + pc::PIT_HZ);
    synth.renderer.finish(end + 2 * pc::PIT_HZ);
    EXPECT_EQ(synth.sink.frames(), frames);
}

TEST(SynthRenderer, AppliesASysexStillOpenAtFinishWithoutRunningPastTheEnd) {
    Synth synth;
    synth.send(0, {0xC0, CHURCH_ORGAN, 0x90, 60, 100});
    const pc::Clock end = synth.clock_of(4.0) + 31; // not on a block boundary
    // General MIDI System On, its F7 never sent, 3.5 s before the end: it
    // takes effect at its last byte, so the organ has died away at the end.
    synth.send(synth.clock_of(0.5), {0xF0, 0x7E, 0x7F, 0x09, 0x01});
    synth.renderer.finish(end);
    EXPECT_EQ(synth.sink.frames(), pc::units_from_clocks(end, 48000));
    EXPECT_GT(peak_between(synth.sink, synth.frame_of(0.2), synth.frame_of(0.5)), 0.05);
    EXPECT_LT(peak_between(synth.sink, synth.frame_of(3.0), synth.sink.frames()), SILENCE);
}

struct BadSoundfont {
    const char* name;
    std::vector<uint8_t> contents; // empty: no file at all
    const char* reason;            // our own words, or FluidSynth's
};

class RefusesTheSoundfont : public ::testing::TestWithParam<BadSoundfont> {};

TEST_P(RefusesTheSoundfont, NamingThePathAndTheReasonAndPrintingNothing) {
    rig::TempDir dir;
    const BadSoundfont& c = GetParam();
    SynthSettings settings;
    settings.soundfont_path =
        c.contents.empty() ? dir.missing("none.sf2") : dir.write("bad.sf2", c.contents);
    MemorySink sink(48000);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    try {
        SynthRenderer renderer(sink, settings);
        ADD_FAILURE() << "loaded";
    } catch (const outputs::SoundfontError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(settings.soundfont_path), std::string::npos) << what;
        EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A RIFF header that claims a SoundFont 2 file, then nothing of one.
std::vector<uint8_t> truncated_sf2() {
    std::vector<uint8_t> bytes = {'R', 'I', 'F', 'F', 0x00, 0x10, 0x00, 0x00, 's', 'f', 'b', 'k',
                                  'L', 'I', 'S', 'T', 0x40, 0x00, 0x00, 0x00, 'I', 'N', 'F', 'O'};
    bytes.resize(64, 0);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(SynthRenderer, RefusesTheSoundfont,
                         ::testing::Values(BadSoundfont{"Missing", {}, "No such file"},
                                           BadSoundfont{"NotASoundfont",
                                                        {'h', 'e', 'l', 'l', 'o', '\n'},
                                                        "not a SoundFont 2 file"},
                                           BadSoundfont{"Truncated", truncated_sf2(),
                                                        "size mismatch"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SynthRenderer, RefusesRatesFluidSynthCannotRunAt) {
    for (uint32_t rate : {SynthRenderer::MIN_RATE_HZ - 1, SynthRenderer::MAX_RATE_HZ + 1}) {
        MemorySink sink(rate);
        EXPECT_THROW(SynthRenderer(sink, SynthSettings{}), std::invalid_argument) << rate;
    }
}

} // namespace
