// Whole runs of the program with a start point, with voices muted or solo,
// and with stems: what is heard changes, the driver's bytes do not.
//   --start T: the render is the uninterrupted render's samples from T on,
//     on both boards and every chip core; the captures hold the whole run.
//   --mute, --solo: a muted voice is not heard, while its bytes stay in the
//     port log and the captures.
//   --stems: the stems, in 32-bit float, sum to the whole render.
#include "program.h"

#include "tests/support/param_names.h"
#include "tests/support/pc_rig.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rig::TempDir;

const std::string DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";
constexpr size_t RATE_HZ = 48000;

// Every sample of an audio file, interleaved as it is stored.
std::vector<float> samples_of(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path.string());
    std::vector<float> all(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(file, all.data(), info.frames);
    sf_close(file);
    return all;
}

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

test_program::Result run_ok(const std::vector<std::string>& args) {
    auto r = test_program::run(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r;
}

// ---- the start point --------------------------------------------------------------------

struct StartCase {
    const char* name;
    const char* board;
    const char* core;
};

class StartPoint : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartPoint, TheRenderFromTheStartIsTheUninterruptedRendersSamplesFromThere) {
    TempDir dir;
    const StartCase& c = GetParam();
    const bool adlib = std::string(c.board) == "adlib";
    const auto args = [&](const std::string& name, std::vector<std::string> length) {
        std::vector<std::string> a = {"--song",
                                      DEMO_SONG,
                                      "--board",
                                      c.board,
                                      "--emulator",
                                      c.core,
                                      "--offline",
                                      "-q",
                                      "--render",
                                      (dir.path() / (name + ".wav")).string(),
                                      "--sample-format",
                                      "f32",
                                      "--port-log",
                                      (dir.path() / (name + ".log")).string(),
                                      adlib ? "--capture-opl" : "--capture-midi",
                                      (dir.path() / (name + (adlib ? ".vgm" : ".mid"))).string()};
        a.insert(a.end(), length.begin(), length.end());
        return a;
    };
    run_ok(args("whole", {"--seconds", "12"}));
    // --seconds counts from the start point: both stop at the same clock.
    run_ok(args("from", {"--start", "7.5", "--seconds", "4.5"}));

    const std::vector<float> whole = samples_of(dir.path() / "whole.wav");
    const std::vector<float> from = samples_of(dir.path() / "from.wav");
    const size_t skipped = 7 * RATE_HZ + RATE_HZ / 2;
    ASSERT_EQ(from.size() + 2 * skipped, whole.size());
    // The moment before the music starts (the driver loading the song) is
    // heard as in the whole run; then the music from 7.5 s after its start.
    size_t before = 0;
    while (before < from.size() / 2 && from[2 * before] == whole[2 * before] &&
           from[2 * before + 1] == whole[2 * before + 1])
        ++before;
    EXPECT_LT(before, RATE_HZ / 10) << "the music did not start where the whole run's did";
    EXPECT_TRUE(std::equal(from.begin() + static_cast<long>(2 * before), from.end(),
                           whole.begin() + static_cast<long>(2 * (before + skipped))))
        << "the samples from the start point differ";
    // The port log and the captures hold the whole run, the run-up included.
    EXPECT_EQ(bytes_of(dir.path() / "from.log"), bytes_of(dir.path() / "whole.log"));
    const std::string capture = adlib ? ".vgm" : ".mid";
    EXPECT_EQ(bytes_of(dir.path() / ("from" + capture)),
              bytes_of(dir.path() / ("whole" + capture)));
}

INSTANTIATE_TEST_SUITE_P(Boards, StartPoint,
                         ::testing::Values(StartCase{"AdLibKestravon", "adlib", "kestravon"},
                                           StartCase{"AdLibNuked", "adlib", "nuked"},
                                           StartCase{"AdLibMame", "adlib", "mame"},
                                           StartCase{"AdLibDosbox", "adlib", "dosbox"},
                                           StartCase{"AdLibKen", "adlib", "ken"},
                                           StartCase{"Roland", "roland", "nuked"}),
                         rig::FieldName{});

// ---- mute and solo ------------------------------------------------------------------------

// Single notes one after another on MIDI channel 2, the channel the AdLib's
// song 1 sounds: the driver plays every one on its first voice.
std::vector<uint8_t> one_voice_song() {
    std::vector<uint8_t> track;
    for (const uint8_t key : {60, 64, 67, 72, 67, 64, 60, 62})
        track.insert(track.end(), {0x00, 0x91, key, 100, 0x30, 0x81, key, 0x40});
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    return rig::smf(track);
}

// A held note and a program change on MIDI channel 3, one of the LAPC-I's parts.
std::vector<uint8_t> one_channel_song() {
    return rig::smf({0x00, 0xC2, 72, 0x00, 0x92, 69, 100, 0x83, 0xFF, 0x7F, 0x82, 69, 0x00, 0x00,
                     0xFF, 0x2F, 0x00});
}

float peak(const std::vector<float>& x) {
    float most = 0;
    for (const float v : x) most = std::max(most, std::fabs(v));
    return most;
}

struct MuteCase {
    const char* name;
    const char* board;
    std::vector<uint8_t> song;
    const char* capture; // the capture that must keep every byte
    std::vector<std::string> voices;
    // What the render is against the run with every voice heard.
    enum class Heard { silent, whole } heard;
};

class MuteAndSolo : public ::testing::TestWithParam<MuteCase> {};

// With the tail: it rings out until the sound with every voice heard has
// stayed quiet, so it ends where it does without the mute, and the port log
// and the captures with it (the ticks after the stop). The song stops
// mid-note, so the tail is not all silence.
TEST_P(MuteAndSolo, ChangeOnlyTheSoundTheCapturesKeepEveryByte) {
    TempDir dir;
    const MuteCase& c = GetParam();
    const std::string song = dir.write("song.mid", c.song);
    const auto args = [&](const std::string& name, const std::vector<std::string>& voices) {
        std::vector<std::string> a = {"--song",          song,
                                      "--board",         c.board,
                                      "--offline",       "-q",
                                      "--seconds",       "2.6",
                                      "--render",        (dir.path() / (name + ".wav")).string(),
                                      "--sample-format", "f32",
                                      "--port-log",      (dir.path() / (name + ".log")).string(),
                                      c.capture,         (dir.path() / (name + ".cap")).string()};
        a.insert(a.end(), voices.begin(), voices.end());
        return a;
    };
    run_ok(args("all", {}));
    run_ok(args("some", c.voices));
    const std::vector<float> all = samples_of(dir.path() / "all.wav");
    const std::vector<float> some = samples_of(dir.path() / "some.wav");
    ASSERT_GT(peak(all), 0.01F) << "the song makes no sound";
    if (c.heard == MuteCase::Heard::silent)
        // Exact zeros on the AdLib; the synthesiser's reverb keeps a residue far below -120 dBFS.
        EXPECT_LT(peak(some), 1e-6F) << "the muted voice is heard";
    else
        EXPECT_EQ(some, all) << "the voices heard do not sound as in the whole";
    EXPECT_TRUE(bytes_of(dir.path() / "some.log") == bytes_of(dir.path() / "all.log"))
        << "the port log differs";
    EXPECT_TRUE(bytes_of(dir.path() / "some.cap") == bytes_of(dir.path() / "all.cap"))
        << "the capture differs";
}

INSTANTIATE_TEST_SUITE_P(Voices, MuteAndSolo,
                         ::testing::Values(MuteCase{"AdLibMuteTheVoice",
                                                    "adlib",
                                                    one_voice_song(),
                                                    "--capture-opl",
                                                    {"--mute", "1"},
                                                    MuteCase::Heard::silent},
                                           MuteCase{"AdLibSoloAnother",
                                                    "adlib",
                                                    one_voice_song(),
                                                    "--capture-opl",
                                                    {"--solo", "2,bass-drum"},
                                                    MuteCase::Heard::silent},
                                           MuteCase{"AdLibSoloTheVoice",
                                                    "adlib",
                                                    one_voice_song(),
                                                    "--capture-opl",
                                                    {"--solo", "1"},
                                                    MuteCase::Heard::whole},
                                           MuteCase{"AdLibMuteOthers",
                                                    "adlib",
                                                    one_voice_song(),
                                                    "--capture-opl",
                                                    {"--mute", "2,3", "--mute", "hi-hat"},
                                                    MuteCase::Heard::whole},
                                           MuteCase{"RolandMuteTheChannel",
                                                    "roland",
                                                    one_channel_song(),
                                                    "--capture-midi",
                                                    {"--mute", "3"},
                                                    MuteCase::Heard::silent},
                                           MuteCase{"RolandSoloAnother",
                                                    "roland",
                                                    one_channel_song(),
                                                    "--capture-midi",
                                                    {"--solo", "2"},
                                                    MuteCase::Heard::silent}),
                         rig::FieldName{});

// ---- stems ------------------------------------------------------------------------------------

struct StemCase {
    const char* name;
    const char* board;
    const char* core;
    std::vector<std::string> stems; // the files written: the voices that sound
    // How far the stems' sum may stray from the whole render, in full scale.
    float bound;
    std::vector<std::string> more = {}; // further options of both runs
};

class Stems : public ::testing::TestWithParam<StemCase> {};

// The demo song sounds two of the AdLib's melodic voices (the driver never
// puts the chip in rhythm mode) and five of the Roland's channels. The
// AdLib's stems come from chip cores that sum to the whole chip to the bit
// (tests/backends/opl_voices_test.cpp, rhythm voices included), so the
// stems differ from the whole only by the float rounding of the output
// stage and the resampler, far below 1e-6. The Roland's come from a second
// synthesiser with a reverb and a chorus per channel: both effects are
// linear, so the stems differ only by FluidSynth's float rounding, measured
// at 4.3e-7 of full scale; the bound is 1e-6 for both.
TEST_P(Stems, AreWrittenForTheVoicesThatSoundAndSumToTheWholeRender) {
    TempDir dir;
    const StemCase& c = GetParam();
    fs::create_directory(dir.path() / "stems");
    std::vector<std::string> args = {
        "--song",          DEMO_SONG, "--board",   c.board,
        "--emulator",      c.core,    "--offline", "-q",
        "--seconds",       "20",      "--render",  (dir.path() / "whole.wav").string(),
        "--sample-format", "f32",     "--stems",   (dir.path() / "stems").string()};
    args.insert(args.end(), c.more.begin(), c.more.end());
    run_ok(args);
    std::vector<std::string> names = rig::names_in(dir.path() / "stems");
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, c.stems);
    const std::vector<float> whole = samples_of(dir.path() / "whole.wav");
    std::vector<double> sum(whole.size(), 0.0);
    for (const std::string& name : names) {
        const std::vector<float> stem = samples_of(dir.path() / "stems" / name);
        ASSERT_EQ(stem.size(), whole.size()) << name;
        for (size_t i = 0; i < stem.size(); ++i) sum[i] += stem[i];
    }
    double most = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
        if (std::fabs(whole[i]) >= 1.0F) continue; // the whole clips there
        most = std::max(most, std::fabs(sum[i] - whole[i]));
    }
    RecordProperty("largest_difference", std::to_string(most));
    EXPECT_LE(most, c.bound);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, Stems,
    ::testing::Values(
        StemCase{"AdLibNuked", "adlib", "nuked", {"melodic-1.wav", "melodic-2.wav"}, 1e-6F},
        StemCase{"AdLibDosbox", "adlib", "dosbox", {"melodic-1.wav", "melodic-2.wav"}, 1e-6F},
        StemCase{"AdLibKestravon", "adlib", "kestravon", {"melodic-1.wav", "melodic-2.wav"}, 1e-6F},
        // A muted voice has no stem, and the others sum to the render without it.
        StemCase{"AdLibMuted", "adlib", "kestravon", {"melodic-1.wav"}, 1e-6F, {"--mute", "2"}},
        // From a start point, with a fade: the stems go through both as the whole does.
        StemCase{"AdLibFromAStartPointFading",
                 "adlib",
                 "kestravon",
                 {"melodic-1.wav", "melodic-2.wav"},
                 1e-6F,
                 {"--start", "5", "--fade", "3"}},
        StemCase{"Roland",
                 "roland",
                 "nuked",
                 {"channel-02.wav", "channel-03.wav", "channel-04.wav", "channel-05.wav",
                  "channel-10.wav"},
                 1e-6F}),
    rig::FieldName{});

} // namespace
