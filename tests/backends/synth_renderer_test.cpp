// The embedded synthesiser: MIDI messages sound at the frame of their clock
// through FluidSynth and the General MIDI soundfont, and stop when told; as
// the LAPC-I would play them, or as a General MIDI synthesiser would.
#include "backends/fluidsynth.h"

#include "tests/support/audio_test_util.h"
#include "tests/support/midi_feed.h"
#include "tests/support/param_names.h"
#include "tests/support/smf_reader.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using audio_test::MemorySink;
using outputs::SynthMap;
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

SynthSettings mapped(SynthMap map) {
    SynthSettings s;
    s.map = map;
    return s;
}

// Without reverb and chorus: a voice that ends leaves nothing behind.
SynthSettings dry(SynthMap map = SynthMap::gm) {
    SynthSettings s = mapped(map);
    s.reverb = false;
    s.chorus = false;
    return s;
}

// Choice: unless a test is about the map, it plays the stream as a General
// MIDI synthesiser does, on all 16 channels with General MIDI's programs.
class Synth {
public:
    explicit Synth(uint32_t rate_hz = 48000, const SynthSettings& settings = mapped(SynthMap::gm))
        : sink(rate_hz), renderer(sink, settings) {}

    void send(pc::Clock at, std::initializer_list<uint8_t> bytes) {
        // Each byte one clock after the last, as the driver's writes come.
        for (uint8_t b : bytes) feed.byte(at++, b);
    }
    void send(pc::Clock at, const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) feed.byte(at++, b);
    }
    size_t frame_of(double seconds) const { return static_cast<size_t>(seconds * sink.rate); }
    pc::Clock clock_of(double seconds) const {
        return clock_of_frame(frame_of(seconds), sink.rate);
    }

    MemorySink sink;
    SynthRenderer renderer;
    // The stream parsed as the player parses it, into the renderer.
    rig::MidiFeed feed{renderer};
};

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
    for (uint8_t b : GetParam().bytes) synth.feed.byte(at++, b);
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
    rig::FieldName{});

// The frequency of a held A4 (440 Hz) on MIDI channel `channel` + 1 after it
// has settled, on a dry synthesiser.
double held_a4_hz(std::initializer_list<uint8_t> setup, SynthMap map = SynthMap::gm,
                  uint8_t channel = 0) {
    Synth synth(48000, dry(map));
    synth.send(0, setup);
    synth.send(100, {static_cast<uint8_t>(0x90 | channel), 69, 100});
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
    synth.feed.end(); // the stream's end closes it, before the renderer's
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
                         rig::FieldName{});

TEST(SynthRenderer, RefusesRatesFluidSynthCannotRunAt) {
    for (uint32_t rate : {SynthRenderer::MIN_RATE_HZ - 1, SynthRenderer::MAX_RATE_HZ + 1}) {
        MemorySink sink(rate);
        EXPECT_THROW(SynthRenderer(sink, SynthSettings{}), std::invalid_argument) << rate;
    }
}

// ---- The LAPC-I's instruments, channels, bend range and rhythm keys ----

// MT-32 programs (Program Change numbers, 0..127) of the tests below.
constexpr uint8_t MT32_PIPE_ORG_1 = 12;  // General MIDI's Church Organ
constexpr uint8_t MT32_SQUARE_WAVE = 47; // General MIDI's Lead 1 (square)

struct ProgramCase {
    const char* name;
    uint8_t mt32_program;
    int gm_program; // General MIDI's number, 0..127
};

class Mt32Program : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(Mt32Program, SelectsTheNearestGeneralMidiProgramUnderMt32AndItsOwnNumberUnderGm) {
    const ProgramCase& c = GetParam();
    for (const uint8_t channel : {1, 8}) { // the first and the last part
        Synth mt32(48000, mapped(SynthMap::mt32));
        Synth gm(48000, mapped(SynthMap::gm));
        for (Synth* s : {&mt32, &gm})
            s->send(100, {static_cast<uint8_t>(0xC0 | channel), c.mt32_program});
        EXPECT_EQ(mt32.renderer.program_of(channel + 1), c.gm_program) << "channel " << channel;
        EXPECT_EQ(gm.renderer.program_of(channel + 1), c.mt32_program) << "channel " << channel;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SynthRenderer, Mt32Program,
    ::testing::Values(ProgramCase{"AcouPiano1", 0, 0}, ProgramCase{"Harpsi1", 16, 6},
                      ProgramCase{"PipeOrg1", MT32_PIPE_ORG_1, 19},
                      ProgramCase{"SquareWave", MT32_SQUARE_WAVE, 80},
                      ProgramCase{"StrSect1", 48, 48}, ProgramCase{"Flute1", 72, 73},
                      ProgramCase{"Clarinet1", 82, 71}, ProgramCase{"Timpani", 112, 47},
                      ProgramCase{"OrcheHit", 122, 55}, ProgramCase{"JungleTune", 127, 108}),
    rig::FieldName{});

TEST(SynthRenderer, UnderMt32ThePartsStartWithTheLapcsInstrumentsAndGetThemBackOnAReset) {
    // At power-on, parts 1 to 8 play Slap Bass 1, Str Sect 1, Brs Sect 1,
    // Sax 1, Ice Rain, ElecPiano1, Bottleblow and Orche Hit.
    const std::vector<int> power_on = {36, 48, 61, 64, 96, 4, 76, 55};
    for (const std::vector<uint8_t>& reset :
         {std::vector<uint8_t>{}, std::vector<uint8_t>{0xFF},
          std::vector<uint8_t>{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}) {
        Synth synth(48000, mapped(SynthMap::mt32));
        synth.send(0, {0xB1, 7, 100}); // starts the synthesiser, changes no program
        synth.send(100, {0xC1, 0, 0xC8, 0});
        pc::Clock at = 200;
        for (uint8_t b : reset) synth.feed.byte(at++, b);
        for (int part = 0; part < 8; ++part) {
            const int expected = reset.empty() && (part == 0 || part == 7) ? 0 : power_on[part];
            EXPECT_EQ(synth.renderer.program_of(part + 2), expected)
                << "part " << part + 1 << " after " << reset.size() << " reset bytes";
        }
    }
}

// A second of each channel in turn: 0.3 s of a note (an organ; a snare on
// channel 10) from the start of second `channel`.
std::vector<double> channel_loudness(SynthMap map) {
    Synth synth(48000, dry(map));
    const uint8_t organ = map == SynthMap::mt32 ? MT32_PIPE_ORG_1 : CHURCH_ORGAN;
    for (uint8_t channel = 0; channel < 16; ++channel) {
        const pc::Clock at = synth.clock_of(channel);
        const uint8_t key = channel == 9 ? 38 : 60;
        synth.send(at, {static_cast<uint8_t>(0xC0 | channel), organ,
                        static_cast<uint8_t>(0x90 | channel), key, 100});
        synth.send(at + synth.clock_of(0.3), {static_cast<uint8_t>(0x80 | channel), key, 0});
    }
    synth.renderer.finish(synth.clock_of(16));
    std::vector<double> loudness;
    const auto left = synth.sink.left();
    for (int channel = 0; channel < 16; ++channel)
        loudness.push_back(
            audio_test::rms(left, synth.frame_of(channel + 0.02), synth.frame_of(channel + 0.3)));
    return loudness;
}

TEST(SynthRenderer, UnderMt32OnlyChannels2To10SoundAndUnderGmAllDo) {
    const std::vector<double> mt32 = channel_loudness(SynthMap::mt32);
    const std::vector<double> gm = channel_loudness(SynthMap::gm);
    for (int channel = 0; channel < 16; ++channel) {
        const bool lapc_listens = channel >= 1 && channel <= 9;
        if (lapc_listens) {
            EXPECT_GT(mt32[channel], 0.005) << "MIDI channel " << channel + 1;
        } else {
            // At most what is left of the note a second before.
            EXPECT_LT(mt32[channel], 1e-4) << "MIDI channel " << channel + 1;
        }
        EXPECT_GT(gm[channel], 0.005) << "MIDI channel " << channel + 1;
    }
}

// The channels of the notes the map reported as unheard.
struct UnheardLog : outputs::UnheardNotes {
    void note_on_unheard_channel(int midi_channel) override { channels.push_back(midi_channel); }
    std::vector<int> channels;
};

// On every channel a Note On at velocity 0 (a Note Off), a Note Off and a
// Note On at velocity 100: under mt32 the last is told on the channels the
// LAPC-I leaves silent, 1 and 11 to 16, once each; under gm nothing is told.
TEST(SynthRenderer, UnderMt32EachNoteOnOnAChannelTheLapcLeavesSilentIsToldAndUnderGmNone) {
    for (const SynthMap map : {SynthMap::mt32, SynthMap::gm}) {
        UnheardLog log;
        SynthSettings settings = dry(map);
        settings.unheard = &log;
        Synth synth(48000, settings);
        pc::Clock at = 0;
        for (uint8_t channel = 0; channel < 16; ++channel) {
            synth.send(at += 100, {static_cast<uint8_t>(0x90 | channel), 60, 0});
            synth.send(at += 100, {static_cast<uint8_t>(0x80 | channel), 60, 64});
            synth.send(at += 100, {static_cast<uint8_t>(0x90 | channel), 60, 100});
        }
        synth.renderer.finish(at + 100);
        if (map == SynthMap::mt32) {
            EXPECT_EQ(log.channels, (std::vector<int>{1, 11, 12, 13, 14, 15, 16}));
        } else {
            EXPECT_TRUE(log.channels.empty());
        }
    }
}

struct BendCase {
    const char* name;
    SynthMap map;
    std::vector<uint8_t> setup; // then a bend of +8191 and A3, on MIDI channel 2
    double range_semitones;
};

class FullBend : public ::testing::TestWithParam<BendCase> {};

TEST_P(FullBend, MovesAHeldNoteByTheRangeOfTheReceiver) {
    const BendCase& c = GetParam();
    Synth synth(48000, dry(c.map));
    synth.send(0, c.setup);
    synth.send(1000, {0xE1, 0x7F, 0x7F, 0x91, 57, 100});
    synth.renderer.finish(synth.clock_of(1.0));
    const auto left = synth.sink.left();
    const double hz = audio_test::frequency_hz(left, synth.frame_of(0.3), left.size(), 48000.0);
    // Within a quarter of a semitone: FluidSynth's bend is the range times
    // 127/128 (11.9 semitones for 12).
    EXPECT_NEAR(12 * std::log2(hz / 220.0), c.range_semitones * 8191 / 8192, 0.25) << hz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(
    SynthRenderer, FullBend,
    ::testing::Values(
        BendCase{"Mt32", SynthMap::mt32, {0xC1, MT32_SQUARE_WAVE}, 12.0},
        BendCase{"Gm", SynthMap::gm, {0xC1, SQUARE_LEAD}, 2.0},
        BendCase{"Mt32AfterResetAllControllers",
                 SynthMap::mt32,
                 {0xC1, MT32_SQUARE_WAVE, 0xB1, 121, 0},
                 12.0},
        BendCase{"Mt32AfterGeneralMidiSystemOn",
                 SynthMap::mt32,
                 {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xC1, MT32_SQUARE_WAVE},
                 12.0},
        BendCase{"Mt32AfterSystemReset", SynthMap::mt32, {0xFF, 0xC1, MT32_SQUARE_WAVE}, 12.0}),
    rig::FieldName{});

struct RhythmCase {
    const char* name;
    uint8_t lapc_key;
    int gm_key; // -1: no sound
};

class RhythmKey : public ::testing::TestWithParam<RhythmCase> {};

TEST_P(RhythmKey, UnderMt32SoundsAsTheGeneralMidiKitsNearestKeyOrNotAtAll) {
    const RhythmCase& c = GetParam();
    Synth lapc(48000, mapped(SynthMap::mt32));
    Synth gm(48000, mapped(SynthMap::gm));
    const pc::Clock at = lapc.clock_of(0.1);
    lapc.send(at, {0x99, c.lapc_key, 100});
    if (c.gm_key >= 0) gm.send(at, {0x99, static_cast<uint8_t>(c.gm_key), 100});
    for (Synth* s : {&lapc, &gm}) s->renderer.finish(lapc.clock_of(1.0));
    ASSERT_EQ(lapc.sink.frames(), gm.sink.frames());
    EXPECT_EQ(lapc.sink.samples, gm.sink.samples);
    EXPECT_EQ(lapc.renderer.started(), c.gm_key >= 0);
    if (c.gm_key >= 0) {
        EXPECT_GT(peak_between(lapc.sink, 0, lapc.sink.frames()), 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SynthRenderer, RhythmKey,
    ::testing::Values(RhythmCase{"AcouBD", 36, 36}, RhythmCase{"AcouSD", 38, 38},
                      RhythmCase{"OpenHiHat2", 44, 46}, RhythmCase{"Quijada", 73, 58},
                      RhythmCase{"Claves", 75, 75}, RhythmCase{"Key52HasNoSound", 52, -1},
                      RhythmCase{"Key74HasNoSound", 74, -1}, RhythmCase{"BelowTheKit", 30, -1},
                      RhythmCase{"AboveTheKit", 80, -1}),
    rig::FieldName{});

struct SysexCase {
    const char* name;
    SynthMap map;
    std::vector<uint8_t> sysex;
    bool stops;
};

class SysexUnderTheMap : public ::testing::TestWithParam<SysexCase> {};

TEST_P(SysexUnderTheMap, TakesEffectOnlyWhereTheReceiverKnowsIt) {
    const SysexCase& c = GetParam();
    Synth synth(48000, mapped(c.map));
    const uint8_t organ = c.map == SynthMap::mt32 ? MT32_PIPE_ORG_1 : CHURCH_ORGAN;
    synth.send(0, {0xC1, organ, 0x91, 60, 100});
    pc::Clock at = synth.clock_of(0.5);
    for (uint8_t b : c.sysex) synth.feed.byte(at++, b);
    synth.renderer.finish(synth.clock_of(4.0));
    EXPECT_GT(peak_between(synth.sink, synth.frame_of(0.2), synth.frame_of(0.5)), 0.05);
    const double tail = peak_between(synth.sink, synth.frame_of(3.0), synth.frame_of(4.0));
    if (c.stops) {
        EXPECT_LT(tail, SILENCE);
    } else {
        EXPECT_GT(tail, 0.05);
    }
}

// Data Set 1 to the MT-32 family: reset all parameters (address 7F 00 00).
const std::vector<uint8_t> MT32_RESET = {0xF0, 0x41, 0x10, 0x16, 0x12, 0x7F,
                                         0x00, 0x00, 0x00, 0x01, 0xF7};
const std::vector<uint8_t> GM_SYSTEM_ON = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};

INSTANTIATE_TEST_SUITE_P(
    SynthRenderer, SysexUnderTheMap,
    ::testing::Values(SysexCase{"Mt32SysexUnderMt32", SynthMap::mt32, MT32_RESET, false},
                      SysexCase{"GeneralMidiSystemOnUnderMt32", SynthMap::mt32, GM_SYSTEM_ON, true},
                      SysexCase{"GeneralMidiSystemOnUnderGm", SynthMap::gm, GM_SYSTEM_ON, true}),
    rig::FieldName{});

// ---- Cost, background loading, halt ----

// A soundfont that passes the check and is gone when anything would load it.
class VanishingSoundfont {
public:
    VanishingSoundfont() : path_(dir_.path() / "gm.sf2") {
        std::filesystem::create_symlink(outputs::DEFAULT_SOUNDFONT_PATH, path_);
    }
    std::string path() const { return path_.string(); }
    void vanish() const { std::filesystem::remove(path_); }

private:
    rig::TempDir dir_;
    std::filesystem::path path_;
};

struct IdleCase {
    const char* name;
    SynthMap map;
    std::vector<uint8_t> stream; // none of it reaches the synthesiser
};

class BeforeItsFirstMessage : public ::testing::TestWithParam<IdleCase> {};

TEST_P(BeforeItsFirstMessage, TheSynthesiserIsNotRunAndItsSoundfontNotLoaded) {
    const IdleCase& c = GetParam();
    VanishingSoundfont soundfont;
    SynthSettings settings = mapped(c.map);
    settings.soundfont_path = soundfont.path();
    Synth synth(48000, settings);
    soundfont.vanish(); // its name is gone; the renderer holds the file it checked
    pc::Clock at = synth.clock_of(0.2);
    for (uint8_t b : c.stream) synth.feed.byte(at++, b);
    for (double t = 0.5; t < 3.0; t += 0.37) synth.renderer.render_until(synth.clock_of(t));
    synth.renderer.halt(synth.clock_of(3.0));
    const pc::Clock end = synth.clock_of(3.0) + 17;
    synth.renderer.finish(end);
    EXPECT_FALSE(synth.renderer.started());
    EXPECT_FALSE(synth.renderer.soundfont_loaded());
    ASSERT_EQ(synth.sink.frames(), pc::units_from_clocks(end, 48000));
    EXPECT_EQ(synth.sink.samples, std::vector<float>(synth.sink.samples.size(), 0.0f));
}

INSTANTIATE_TEST_SUITE_P(
    SynthRenderer, BeforeItsFirstMessage,
    ::testing::Values(IdleCase{"NothingUnderGm", SynthMap::gm, {}},
                      IdleCase{"RealTimeAndSystemCommonUnderGm", SynthMap::gm, {0xF8, 0xF6, 0xFE}},
                      IdleCase{"Channel1UnderMt32", SynthMap::mt32, {0xC0, 5, 0x90, 60, 100}},
                      IdleCase{"Channel12UnderMt32", SynthMap::mt32, {0xBB, 7, 100}},
                      IdleCase{"Mt32SysexUnderMt32", SynthMap::mt32, MT32_RESET},
                      IdleCase{"RhythmKeyWithoutSoundUnderMt32", SynthMap::mt32, {0x99, 52, 100}},
                      IdleCase{"RhythmProgramChangeUnderMt32", SynthMap::mt32, {0xC9, 0}},
                      IdleCase{"BankSelectUnderMt32", SynthMap::mt32, {0xB1, 0, 1}}),
    rig::FieldName{});

// The soundfont is loaded at the first message, from the file checked when
// the renderer was made: a soundfont whose name is gone by then (removed,
// or replaced by a package upgrade) still plays, and so do the samples read
// later, as their presets are chosen.
TEST(SynthRenderer, TheFirstMessageLoadsTheSoundfontCheckedAtTheStartEvenWhenItsNameIsGone) {
    VanishingSoundfont soundfont;
    SynthSettings settings = mapped(SynthMap::mt32);
    settings.soundfont_path = soundfont.path();
    Synth synth(48000, settings);
    soundfont.vanish();
    EXPECT_FALSE(synth.renderer.soundfont_loaded());
    ::testing::internal::CaptureStderr();
    synth.send(synth.clock_of(0.2), {0x91, 60, 100});
    EXPECT_TRUE(synth.renderer.soundfont_loaded());
    synth.send(synth.clock_of(0.6),
               {0xC1, MT32_PIPE_ORG_1, 0x91, 64, 100}); // another preset's samples
    synth.renderer.finish(synth.clock_of(1.0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_GT(peak_between(synth.sink, synth.frame_of(0.3), synth.frame_of(0.5)), 0.01);
    EXPECT_GT(peak_between(synth.sink, synth.frame_of(0.7), synth.frame_of(1.0)), 0.05);
}

// A song of a few notes on the part and rhythm channels, played with the
// soundfont loaded as `load` says.
std::vector<float> song_samples(void (*load)(SynthRenderer&)) {
    VanishingSoundfont soundfont;
    SynthSettings settings = mapped(SynthMap::mt32);
    settings.soundfont_path = soundfont.path();
    Synth synth(48000, settings);
    load(synth.renderer);
    synth.renderer.render_until(synth.clock_of(0.1));
    synth.send(synth.clock_of(0.15) + 3, {0xC1, 16, 0x91, 64, 100, 0x99, 36, 110});
    synth.renderer.render_until(synth.clock_of(0.3));
    synth.send(synth.clock_of(0.4) + 5, {0x81, 64, 0, 0x91, 67, 90, 0x99, 42, 90});
    synth.renderer.finish(synth.clock_of(1.0));
    EXPECT_TRUE(synth.renderer.started());
    return synth.sink.samples;
}

TEST(SynthRenderer, ABackgroundLoadPlaysTheSameSamplesAsALoadAtTheFirstMessage) {
    const std::vector<float> at_first_message = song_samples([](SynthRenderer&) {});
    ASSERT_GT(audio_test::peak(at_first_message, 0, at_first_message.size()), 0.05);
    EXPECT_EQ(song_samples([](SynthRenderer& r) { r.preload(); }), at_first_message);
    // The first message waits for the background load, whenever it ends.
    EXPECT_EQ(song_samples([](SynthRenderer& r) { r.preload_async(); }), at_first_message);
    EXPECT_EQ(song_samples([](SynthRenderer& r) {
                  r.preload_async();
                  r.preload_async(); // one load only
                  r.render_until(pc::PIT_HZ / 20);
              }),
              at_first_message);
}

TEST(SynthRenderer, AfterABackgroundLoadTheFirstMessageLoadsNothing) {
    VanishingSoundfont soundfont;
    SynthSettings settings = mapped(SynthMap::mt32);
    settings.soundfont_path = soundfont.path();
    Synth synth(48000, settings);
    synth.renderer.preload_async();
    synth.renderer.preload(); // waits for it
    soundfont.vanish();
    synth.send(synth.clock_of(0.1), {0xC1, MT32_PIPE_ORG_1, 0x91, 60, 100});
    synth.renderer.finish(synth.clock_of(0.5));
    EXPECT_GT(peak_between(synth.sink, synth.frame_of(0.2), synth.frame_of(0.5)), 0.05);
}

// A file that passes the soundfont check (a RIFF sfbk chunk as long as the
// file) and that FluidSynth cannot load.
std::vector<uint8_t> unloadable_sf2() {
    std::vector<uint8_t> bytes = {'R', 'I', 'F', 'F', 56,   0, 0, 0, 's', 'f', 'b', 'k',
                                  'L', 'I', 'S', 'T', 0x40, 0, 0, 0, 'I', 'N', 'F', 'O'};
    bytes.resize(64, 0);
    return bytes;
}

TEST(SynthRenderer, ABackgroundLoadThatFailsThrowsAtTheFirstMessageAndPrintsNothing) {
    rig::TempDir dir;
    SynthSettings settings = mapped(SynthMap::gm);
    settings.soundfont_path = dir.write("bad.sf2", unloadable_sf2());
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    {
        Synth synth(48000, settings);
        synth.renderer.preload_async();
        synth.renderer.render_until(synth.clock_of(0.1));
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                synth.send(synth.clock_of(0.2), {0x90, 60, 100});
                ADD_FAILURE() << "played without a soundfont";
            } catch (const outputs::SoundfontError& e) {
                EXPECT_NE(std::string(e.what()).find(settings.soundfont_path), std::string::npos)
                    << e.what();
            }
        }
        EXPECT_THROW(synth.renderer.preload(), outputs::SoundfontError);
        EXPECT_FALSE(synth.renderer.started());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SynthRenderer, ARendererGoneWhileItsBackgroundLoadRunsWaitsForIt) {
    MemorySink sink(48000);
    {
        SynthRenderer renderer(sink, mapped(SynthMap::mt32));
        renderer.preload_async();
    }
    SUCCEED(); // no crash, nothing left running
}

struct HaltCase {
    const char* name;
    std::vector<uint8_t> hold; // after the organ's Note On, on MIDI channel 9
};

class Halt : public ::testing::TestWithParam<HaltCase> {};

TEST_P(Halt, SilencesAHeldNoteOnChannel9AtOnce) {
    Synth synth(48000, dry(SynthMap::mt32));
    synth.send(0, {0xC8, MT32_PIPE_ORG_1, 0x98, 60, 100});
    pc::Clock at = 1000;
    for (uint8_t b : GetParam().hold) synth.feed.byte(at++, b);
    synth.renderer.halt(synth.clock_of(0.5));
    synth.renderer.finish(synth.clock_of(1.0));
    EXPECT_GT(peak_between(synth.sink, synth.frame_of(0.2), synth.frame_of(0.49)), 0.05);
    // Within two blocks (2.7 ms) of the halt.
    const size_t quiet_from = synth.frame_of(0.5) + 2 * synth.renderer.block_frames();
    EXPECT_LT(peak_between(synth.sink, quiet_from, synth.sink.frames()), SILENCE);
}

INSTANTIATE_TEST_SUITE_P(
    SynthRenderer, Halt,
    ::testing::Values(HaltCase{"HeldKey", {}},
                      HaltCase{"HeldBySustainPedal", {0xB8, 64, 127, 0x88, 60, 0}},
                      HaltCase{"HeldWithASysexOpen", {0xF0, 0x41, 0x10, 0x16}}),
    rig::FieldName{});

TEST(SynthRenderer, AfterAHaltTheChannelsPlayAgainUnbent) {
    // Reset All Controllers centres the bend; the program and the LAPC-I's
    // bend range stay.
    Synth synth(48000, dry(SynthMap::mt32));
    synth.send(0, {0xC1, MT32_SQUARE_WAVE, 0xE1, 0x00, 0x60, 0x91, 69, 100});
    synth.renderer.halt(synth.clock_of(0.2));
    synth.send(synth.clock_of(0.3), {0x91, 69, 100});
    synth.renderer.finish(synth.clock_of(1.0));
    EXPECT_EQ(synth.renderer.program_of(2), SQUARE_LEAD);
    const auto left = synth.sink.left();
    EXPECT_NEAR(audio_test::frequency_hz(left, synth.frame_of(0.5), left.size(), 48000.0), 440.0,
                2.2);
}

TEST(SynthRenderer, KnowsTheMapsByTheirNames) {
    EXPECT_EQ(outputs::synth_map_named("mt32"), SynthMap::mt32);
    EXPECT_EQ(outputs::synth_map_named("gm"), SynthMap::gm);
    EXPECT_EQ(outputs::synth_map_named("GM"), std::nullopt);
    EXPECT_EQ(outputs::synth_map_named(""), std::nullopt);
    EXPECT_EQ(outputs::SYNTH_MAP_NAMES[0], "mt32"); // the default first
    EXPECT_EQ(SynthSettings{}.map, SynthMap::mt32);
}

// The samples loaded as the presets that use them are chosen, against all of
// them loaded at the start: the demo song's channel messages, at the
// driver's pace (96 ticks a quarter at 160 a minute), for a minute on each.
// FluidSynth plays some samples a hair apart (its float sums in another
// order: about 3 in 100, by 1.1e-6 of full scale at most, measured), far
// below a step of 16 bits (3.05e-5): a 16-bit render differs only where a
// sample sits on a rounding edge, by one step.
TEST(SynthRenderer, SamplesLoadedOnUseSoundAsAWholeLoadWithinAStepOf16Bits) {
    const smf::File song = smf::parse(smf::read_bytes(KESTRAVON_SOURCE_DIR "/songs/vorlek.mid"));
    ASSERT_FALSE(song.tracks.empty());
    constexpr double TICK_S = 60.0 / (160.0 * 96.0);
    constexpr double LENGTH_S = 60.0;
    std::vector<std::vector<float>> renders;
    for (const bool on_use : {false, true}) {
        SynthSettings settings = mapped(SynthMap::mt32);
        settings.samples_on_use = on_use;
        Synth synth(48000, settings);
        // The song again and again, as its passes would, up to the length.
        const double pass_s = static_cast<double>(song.tracks[0].events.back().tick) * TICK_S;
        ASSERT_GT(pass_s, 1.0);
        for (double start = 0; start < LENGTH_S; start += pass_s)
            for (const smf::Event& e : song.tracks[0].events) {
                const double at = start + static_cast<double>(e.tick) * TICK_S;
                if (e.kind == smf::Kind::channel && at < LENGTH_S)
                    synth.send(pc::clocks_from_units(static_cast<uint64_t>(at * 1e6), 1'000'000),
                               e.bytes);
            }
        synth.renderer.finish(synth.clock_of(LENGTH_S));
        renders.push_back(synth.sink.samples);
    }
    ASSERT_EQ(renders[0].size(), renders[1].size());
    ASSERT_GT(audio_test::peak(renders[0], 0, renders[0].size()), 0.05); // it plays
    double largest = 0;
    size_t differing = 0;
    for (size_t i = 0; i < renders[0].size(); ++i) {
        const double d = std::abs(static_cast<double>(renders[0][i]) - renders[1][i]);
        largest = std::max(largest, d);
        if (d > 0) ++differing;
    }
    EXPECT_LT(largest, 4e-6) << differing << " samples differ";
    std::printf("samples loaded on use: %zu of %zu samples differ, by %.3g at most\n", differing,
                renders[0].size(), largest);
}

} // namespace
