// Whole runs of the program on the Roland, heard through the embedded
// synthesiser: one held note of a tiny song, rendered offline to a file,
// sounds from the song's first tick at its pitch for the whole run.
#include "program.h"

#include "platform/clock.h"
#include "tests/support/audio_analysis.h"
#include "tests/support/param_names.h"
#include "tests/support/pc_rig.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using rig::TempDir;

// On MIDI channel `channel` (1 to 16): delta 0, Program Change 72 (the
// MT-32's Flute 1, General MIDI's Flute: a clean tone, a clear pitch); delta 0,
// Note On A4 (440 Hz); delta 65535 ticks (minutes), its Note Off; End of Track.
std::vector<uint8_t> held_a4_track(int channel) {
    std::vector<uint8_t> track = {0x00, 0xC0, 72, 0x00, 0x90, 69,   100,  0x83, 0xFF,
                                  0x7F, 0x80, 69, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    for (size_t status : {1, 4, 10}) track[status] |= static_cast<uint8_t>(channel - 1);
    return track;
}

// On MIDI channel 2, the LAPC-I's first part.
const std::vector<uint8_t> HELD_A4_TRACK = held_a4_track(2);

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

// The clock of the first write of `value` to `port` in a port log ("331", "ff").
std::optional<pc::Clock> first_write_clock(const std::string& log, const std::string& port,
                                           const std::string& value) {
    std::istringstream in(log);
    unsigned long long clock = 0;
    std::string p, v;
    while (in >> clock >> p >> v)
        if (p == port && v == value) return clock;
    return std::nullopt;
}

// A live run's files: its render and its port log.
class RolandStop : public ::testing::Test {
protected:
    static constexpr uint32_t RATE_HZ = 44100;
    TempDir dir;
    const std::filesystem::path wav = dir.path() / "run.wav";
    const std::filesystem::path log = dir.path() / "ports.log";
};

TEST_F(RolandStop, AStopWithTwoLeavesNothingSoundingOnAChannelTheDriverDoesNotSilence) {
    // On MIDI channel 9, the LAPC-I's eighth part, which the driver's stop
    // does not silence (it sends All Notes Off on channels 1 to 8 and 10 only).
    const auto song = dir.write("held9.mid", rig::smf(held_a4_track(9)));
    {
        test_program::Running program({"--song", song, "--rate", std::to_string(RATE_HZ),
                                       "--render", wav.string(), "--port-log", log.string()});
        ASSERT_TRUE(program.read_until("R/A"));
        program.type("r");
        ASSERT_TRUE(program.read_until("RESELECT"));
        // The soundfont loads once the Roland is chosen, and the note waits
        // for it: time for both, on a machine as loaded as a sanitizer's.
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        program.type("2");
        ASSERT_TRUE(program.read_until("R/A", 2));
        program.type("a"); // the AdLib plays nothing on channel 9
        ASSERT_TRUE(program.read_until("RESELECT", 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        program.type("1");
        ASSERT_EQ(program.wait(), 0);
    }
    // The Roland's stop ends with the MPU-401's reset command.
    const auto stop = first_write_clock(test_program::read_file(log), "331", "ff");
    ASSERT_TRUE(stop);
    const audio::Clip clip = audio::read_first_channel(wav);
    const double stop_s = static_cast<double>(*stop) / pc::PIT_HZ;
    ASSERT_GT(clip.seconds(), stop_s + 1.5);
    // The note sounds until the stop; after it, once the reverb has died
    // away (0.8 s), nothing: the note alone would go on at the level it had.
    EXPECT_GT(audio::rms(clip.samples, clip.frame(stop_s - 0.4), clip.frame(stop_s - 0.05)), 0.01);
    EXPECT_LT(audio::peak_to_peak(clip.samples, clip.frame(stop_s + 1.0), clip.samples.size()),
              1e-3);
}

struct MapCase {
    const char* map;
    bool sounds;
};

class SynthMapRun : public ::testing::TestWithParam<MapCase> {};

TEST_P(SynthMapRun, TellsTheSynthesiserWhichReceiverTheStreamIsFor) {
    // On MIDI channel 1: the LAPC-I has no part there, a General MIDI
    // synthesiser plays it.
    TempDir dir;
    const auto song = dir.write("held1.mid", rig::smf(held_a4_track(1)));
    const auto wav = dir.path() / "run.wav";
    const auto r =
        test_program::run({"--song", song, "--board", "roland", "--seconds", "1", "--offline",
                           "--synth-map", GetParam().map, "--render", wav.string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const audio::Clip clip = audio::read_first_channel(wav);
    const double level = audio::rms(clip.samples, clip.frame(0.2), clip.frame(0.9));
    if (GetParam().sounds)
        EXPECT_GT(level, 0.005);
    else
        EXPECT_LT(level, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(RolandRender, SynthMapRun,
                         ::testing::Values(MapCase{"mt32", false}, MapCase{"gm", true}),
                         [](const auto& p) { return std::string(p.param.map); });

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
    const auto song = dir.write("held.mid", rig::smf(held_a4_track(2)));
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
        // A Roland render above the synthesiser's rates is a bad command line
        // before the run (RateLimit, conventions_test.cpp).
        SoundfontCase{"AdLibRenderWithAnExplicitSoundfont",
                      {"--board", "adlib", "--render", "WAV", "--soundfont", "MISSING"},
                      0,
                      "the Roland plays without sound"}),
    rig::FieldName{});

} // namespace
