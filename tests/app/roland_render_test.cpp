// Whole runs of the program on the Roland, heard through the embedded
// synthesiser: one held note of a tiny song, rendered offline to a file,
// sounds from the song's first tick at its pitch for the whole run.
#include "program.h"

#include "platform/clock.h"
#include "tests/support/audio_analysis.h"
#include "tests/support/pc_rig.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rig::TempDir;

// On MIDI channel 2, the LAPC-I's first part: delta 0, Program Change 72 (the
// MT-32's Flute 1, General MIDI's Flute: a clean tone, a clear pitch); delta 0,
// Note On A4 (440 Hz); delta 65535 ticks (minutes), its Note Off; End of Track.
const std::vector<uint8_t> HELD_A4_TRACK = {0x00, 0xC1, 72, 0x00, 0x91, 69,   100,  0x83, 0xFF,
                                            0x7F, 0x81, 69, 0x00, 0x00, 0xFF, 0x2F, 0x00};

// The clock of the last write in a port log.
pc::Clock last_write_clock(const std::string& log) {
    std::istringstream in(log);
    unsigned long long clock = 0, last = 0;
    std::string port, value;
    while (in >> clock >> port >> value) last = clock;
    return last;
}

TEST(RolandRender, AnOfflineRunWritesTheSynthesisersSoundOfTheWholeRun) {
    TempDir dir;
    const auto song = dir.write("held.mid", rig::smf(HELD_A4_TRACK));
    const auto wav = dir.path() / "run.wav";
    const auto log = dir.path() / "ports.log";
    constexpr uint32_t RATE_HZ = 44100;
    // No tail: the run ends at the stop.
    const auto r = test_program::run({"--song", song, "--board", "roland", "--seconds", "2",
                                      "--tail", "0", "--offline", "--rate", std::to_string(RATE_HZ),
                                      "--render", wav.string(), "--port-log", log.string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const audio::Clip clip = audio::read_first_channel(wav);
    EXPECT_EQ(clip.rate_hz, RATE_HZ);
    // As long as the run: to its last port write (the stop's reset command),
    // give or take the few clocks after it.
    const uint64_t end_frames =
        pc::units_from_clocks(last_write_clock(test_program::read_file(log)), RATE_HZ);
    EXPECT_GE(end_frames, 2u * RATE_HZ);
    EXPECT_GE(clip.samples.size(), end_frames);
    EXPECT_LE(clip.samples.size(), end_frames + RATE_HZ / 100);

    // The note comes on the song's first tick, 3.9 ms in, and holds.
    EXPECT_LT(audio::peak_to_peak(clip.samples, 0, clip.frame(0.0035)), 1e-3);
    EXPECT_GT(audio::rms(clip.samples, clip.frame(0.01), clip.frame(0.1)), 0.005);
    EXPECT_GT(audio::rms(clip.samples, clip.frame(1.5), clip.frame(1.9)), 0.005);
    EXPECT_NEAR(audio::fundamental_hz(clip.samples, clip.frame(0.5), RATE_HZ / 10, RATE_HZ), 440.0,
                4.4);
}

struct SoundfontCase {
    const char* name;
    std::vector<std::string> args;
    int exit_status;
    const char* err_contains;
};

class SoundfontFailure : public ::testing::TestWithParam<SoundfontCase> {};

TEST_P(SoundfontFailure, StopsARolandRenderAndOtherwiseLetsTheRunGoOn) {
    TempDir dir;
    std::vector<std::string> args = GetParam().args;
    for (std::string& a : args) {
        if (a == "WAV") a = (dir.path() / "run.wav").string();
        if (a == "MISSING") a = dir.missing("gm.sf2");
    }
    const auto song = dir.write("held.mid", rig::smf(HELD_A4_TRACK));
    args.insert(args.end(), {"--song", song, "--seconds", "0.5", "--offline"});
    const auto r = test_program::run(args);
    EXPECT_EQ(r.exit_status, GetParam().exit_status) << r.err;
    EXPECT_NE(r.err.find(GetParam().err_contains), std::string::npos) << r.err;
    // One line says it all.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    RolandRender, SoundfontFailure,
    ::testing::Values(
        SoundfontCase{"RolandRender",
                      {"--board", "roland", "--render", "WAV", "--soundfont", "MISSING"},
                      1,
                      "cannot load soundfont"},
        SoundfontCase{"RolandRenderAboveTheSynthesisersRates",
                      {"--board", "roland", "--render", "WAV", "--rate", "192000"},
                      1,
                      "96000 Hz"},
        SoundfontCase{"AdLibRenderWithAnExplicitSoundfont",
                      {"--board", "adlib", "--render", "WAV", "--soundfont", "MISSING"},
                      0,
                      "the Roland plays without sound"}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
