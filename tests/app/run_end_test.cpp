// How whole runs of the program end and how loud they are: the stop by the
// song's passes, the tail after the stop, the fade before it, the boards'
// matched levels and the master gain.
#include "program.h"

#include "backends/ebur128.h"
#include "outputs/opl/opl_core.h"
#include "tests/support/audio_analysis.h"
#include "tests/support/param_names.h"
#include "tests/support/pc_rig.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using rig::TempDir;

const std::string DEMO_SONG = std::string(KESTRAVON_SOURCE_DIR) + "/songs/vorlek.mid";
// The demo song: 32 bars of 3/4 at 96 ticks a quarter, at 4659 clocks a tick
// (the timer's divisor, 256 ticks a second).
constexpr unsigned PASS_TICKS = 32 * 3 * 96;
constexpr unsigned long long TICK_CLOCKS = 4659;

// ---- the port log ---------------------------------------------------------------------

struct PortWrite {
    unsigned long long clock;
    unsigned port;
    unsigned value;
    unsigned tick; // ends of interrupt before it
};

std::vector<PortWrite> port_writes(const std::string& log) {
    std::vector<PortWrite> out;
    std::istringstream in(log);
    unsigned long long clock = 0;
    unsigned port = 0, value = 0, eois = 0;
    while (in >> std::dec >> clock >> std::hex >> port >> value) {
        out.push_back({clock, port, value, eois});
        if (port == 0x20 && value == 0x20) ++eois;
    }
    return out;
}

// What a run's port log says about its passes and its stop.
struct PassLog {
    unsigned divisor = 0;                    // what DO_MUSIC programmed
    std::vector<PortWrite> first_event_sent; // every 0xF0 to the MPU-401: the song's first event
    PortWrite stop{};                        // TERMINATE's first write: the timer's mode, 0x36
};

PassLog read_pass_log(const std::string& log) {
    PassLog out;
    const std::vector<PortWrite> writes = port_writes(log);
    for (size_t i = 0; i < writes.size(); ++i) {
        const PortWrite& w = writes[i];
        if (w.port == 0x40 && i > 0 && writes[i - 1].port == 0x40 && writes[i - 1].value != 0xFF)
            out.divisor = writes[i - 1].value | (w.value << 8);
        if (w.port == 0x330 && w.value == 0xF0) out.first_event_sent.push_back(w);
        if (w.port == 0x43 && w.value == 0x36) out.stop = w; // the last one
    }
    return out;
}

struct PassCase {
    const char* board;
    unsigned passes;
};

class PassStop : public ::testing::TestWithParam<PassCase> {};

TEST_P(PassStop, ComesOnTheTickOfTheNthRestartAPassBeingTheSongsLengthAtItsTempo) {
    const PassCase& c = GetParam();
    TempDir dir;
    const auto log = dir.path() / "ports.log";
    const auto r = test_program::run({"--song", DEMO_SONG, "--board", c.board, "--passes",
                                      std::to_string(c.passes), "--offline", "--port-log",
                                      log.string(), "--stats"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const PassLog p = read_pass_log(test_program::read_file(log));
    ASSERT_EQ(p.divisor, TICK_CLOCKS);

    // The song's first event goes out on tick 1, and again on each restart,
    // one pass later: the start and the N restarts, nothing after the stop.
    ASSERT_EQ(p.first_event_sent.size(), c.passes + 1);
    const PortWrite& start = p.first_event_sent.front();
    EXPECT_EQ(start.tick, 1u);
    for (unsigned n = 1; n <= c.passes; ++n)
        EXPECT_EQ(p.first_event_sent[n].tick, 1 + n * PASS_TICKS) << "restart " << n;
    const PortWrite& restart = p.first_event_sent.back();

    // The stop follows the Nth restart within a tick, and a pass lasts its
    // ticks at the song's tempo.
    EXPECT_GE(p.stop.clock, restart.clock);
    EXPECT_LE(p.stop.tick - restart.tick, 1u);
    const unsigned long long expected = c.passes * PASS_TICKS * TICK_CLOCKS;
    const unsigned long long played = p.stop.clock - start.clock;
    EXPECT_LE(played > expected ? played - expected : expected - played, TICK_CLOCKS);
    EXPECT_NE(r.err.find(std::to_string(c.passes) + (c.passes == 1 ? " pass," : " passes,")),
              std::string::npos)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Runs, PassStop,
                         ::testing::Values(PassCase{"adlib", 1}, PassCase{"adlib", 2},
                                           PassCase{"roland", 1}, PassCase{"roland", 2}),
                         [](const auto& param_info) {
                             return std::string(param_info.param.board) +
                                    std::to_string(param_info.param.passes);
                         });

TEST(PassStop, EndsALiveRunOnTheTickOfTheRestart) {
    // The 14-byte track: a note on tick 1, released 96 ticks later, End of
    // Track: the song restarts on ticks 97 and 193.
    const std::vector<uint8_t> track = {0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x64,
                                        0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    TempDir dir;
    const auto song = dir.write("short.mid", rig::smf(track));
    const auto log = dir.path() / "ports.log";
    const auto r = test_program::run({"--song", song, "--board", "roland", "--passes", "2",
                                      "--tail", "0.2", "--port-log", log.string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string text = test_program::read_file(log);
    const PassLog p = read_pass_log(text);
    std::vector<unsigned> note_ticks;
    for (const PortWrite& w : port_writes(text)) {
        if (w.port == 0x330 && w.value == 0x90) note_ticks.push_back(w.tick);
    }
    EXPECT_EQ(note_ticks, (std::vector<unsigned>{1, 97, 193}));
    EXPECT_LE(p.stop.tick - 193, 1u);
}

// A song that never restarts within the bound: twenty events 65535 ticks
// apart (each about 256 s), End of Track after them.
std::vector<uint8_t> long_song() {
    std::vector<uint8_t> track;
    for (int i = 0; i < 20; ++i) track.insert(track.end(), {0x83, 0xFF, 0x7F, 0xFF, 0x01, 0x00});
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    return rig::smf(track);
}

TEST(PassStop, ASongThatNeverRestartsEndsAnOfflineRunWithAnErrorBeforeAnyOutputIsOpened) {
    TempDir dir;
    const auto song = dir.write("long.mid", long_song());
    const auto wav = dir.path() / "out.wav";
    const auto r = test_program::run({"--song", song, "--board", "adlib", "--passes", "1",
                                      "--offline", "--render", wav.string()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("does not come to the end of 1 pass within 1 hour of music"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(wav));
}

TEST(PassStop, ASongThatNeverRestartsPlaysUntilTheSeconds) {
    TempDir dir;
    const auto song = dir.write("long.mid", long_song());
    const auto r = test_program::run({"--song", song, "--board", "roland", "--passes", "1",
                                      "--seconds", "3", "--offline", "--stats"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("played 3.0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("0 passes"), std::string::npos) << r.err;
}

// ---- the sound ------------------------------------------------------------------------

struct Sound {
    uint32_t rate_hz = 0;
    std::vector<float> frames; // interleaved stereo
    size_t count() const { return frames.size() / 2; }
};

Sound read_sound(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path.string());
    Sound s;
    s.rate_hz = static_cast<uint32_t>(info.samplerate);
    s.frames.resize(static_cast<size_t>(info.frames) * 2);
    sf_readf_float(file, s.frames.data(), info.frames);
    sf_close(file);
    return s;
}

// The render of a run of the demo song, with the given options.
Sound render(const std::vector<std::string>& options, std::string* err = nullptr) {
    TempDir dir;
    const auto wav = dir.path() / "run.flac";
    std::vector<std::string> args = {"--song", DEMO_SONG, "--offline", "--render", wav.string()};
    args.insert(args.end(), options.begin(), options.end());
    const auto r = test_program::run(args);
    if (r.exit_status != 0) throw std::runtime_error("the run failed: " + r.err);
    if (err) *err = r.err;
    return read_sound(wav);
}

double peak_dbfs(const Sound& s, double from_s, double to_s) {
    double peak = 0;
    const auto first = static_cast<size_t>(from_s * s.rate_hz);
    const auto last = std::min(s.count(), static_cast<size_t>(to_s * s.rate_hz));
    for (size_t i = 2 * first; i < 2 * last; ++i)
        peak = std::max(peak, double{std::fabs(s.frames[i])});
    return 20 * std::log10(peak);
}

double rms_db(const Sound& s, double from_s, double to_s) {
    const auto first = static_cast<size_t>(from_s * s.rate_hz);
    const auto last = static_cast<size_t>(to_s * s.rate_hz);
    return 20 * std::log10(audio::rms(s.frames, 2 * first, 2 * last));
}

double last_second_mean(const Sound& s) {
    return audio::mean(s.frames, 2 * (s.count() - s.rate_hz), s.frames.size());
}

struct Loudness {
    double integrated_lufs;
    double true_peak_dbfs;
};

Loudness loudness(const Sound& s) {
    outputs::LoudnessMeter meter(s.rate_hz, outputs::LoudnessMeter::Peak::true_);
    meter.write(s.frames.data(), s.count());
    meter.finish();
    return {meter.integrated_lufs(), meter.peak_dbfs()};
}

struct EndCase {
    const char* name;
    std::vector<std::string> options;
};

class CleanEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(CleanEnd, TheLastFifthOfASecondIsSilentAndTheLastSecondHasNoOffset) {
    const Sound s = render(GetParam().options);
    const double end_s = static_cast<double>(s.count()) / s.rate_hz;
    ASSERT_GT(end_s, 10.0) << "the tail follows the stop";
    EXPECT_LT(peak_dbfs(s, end_s - 0.2, end_s), -80.0);
    EXPECT_NEAR(last_second_mean(s), 0.0, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CleanEnd,
    ::testing::Values(
        EndCase{"AdLib", {"--board", "adlib", "--seconds", "10"}},
        EndCase{"AdLibFaded", {"--board", "adlib", "--seconds", "10", "--fade", "3"}},
        EndCase{"Roland", {"--board", "roland", "--seconds", "10"}},
        EndCase{"RolandFaded", {"--board", "roland", "--seconds", "10", "--fade", "3"}},
        EndCase{"AdLibPasses", {"--board", "adlib", "--passes", "1"}},
        EndCase{"RolandPassesFaded", {"--board", "roland", "--passes", "1", "--fade", "2"}}),
    rig::FieldName{});

class CoreTail : public ::testing::TestWithParam<std::string_view> {};

// Every chip core rings out within the tail's bound (2 s) and then holds a
// second below -90 dBFS, so a render ends in silence, not in the bound's fade.
TEST_P(CoreTail, EndsInASecondBelowMinus90DbfsBeforeItsBound) {
    const Sound s =
        render({"--board", "adlib", "--seconds", "10", "--emulator", std::string(GetParam())});
    const double end_s = static_cast<double>(s.count()) / s.rate_hz;
    EXPECT_LT(end_s, 10.0 + 2.0) << "the tail ran to its bound";
    EXPECT_LT(rms_db(s, end_s - 1.0, end_s), -90.0);
}

INSTANTIATE_TEST_SUITE_P(Cores, CoreTail, ::testing::ValuesIn(outputs::OPL_CORE_NAMES),
                         rig::PrintedName{});

class Fade : public ::testing::TestWithParam<const char*> {};

TEST_P(Fade, IsAtLeast20DbDownOneSecondBeforeTheStopAndLeavesEarlierSoundAlone) {
    const Sound plain = render({"--board", GetParam(), "--seconds", "10"});
    const Sound faded = render({"--board", GetParam(), "--seconds", "10", "--fade", "3"});
    // The music starts within a few milliseconds of the render's start (the
    // AdLib's setup takes 16 ms); the stop comes 10 s after it.
    constexpr double STOP_S = 10.0;
    EXPECT_NEAR(rms_db(faded, 2, 6.9), rms_db(plain, 2, 6.9), 0.01);
    EXPECT_LE(rms_db(faded, STOP_S - 1.1, STOP_S - 0.9),
              rms_db(plain, STOP_S - 1.1, STOP_S - 0.9) - 20.0);
    EXPECT_LT(peak_dbfs(faded, STOP_S + 0.02, STOP_S + 0.5), -90.0) << "silence after the stop";
}

INSTANTIATE_TEST_SUITE_P(Boards, Fade, ::testing::Values("adlib", "roland"), rig::PrintedName{});

TEST(Levels, TheDemoSongIsEquallyLoudOnBothBoardsWithPeaksAtMinusOneDbfsOrBelow) {
    const Loudness adlib = loudness(render({"--board", "adlib", "--passes", "1"}));
    const Loudness roland = loudness(render({"--board", "roland", "--passes", "1"}));
    EXPECT_NEAR(adlib.integrated_lufs, roland.integrated_lufs, 1.0);
    EXPECT_LE(adlib.true_peak_dbfs, -1.0);
    EXPECT_LE(roland.true_peak_dbfs, -1.0);
}

class Gain : public ::testing::TestWithParam<const char*> {};

TEST_P(Gain, MinusSixDbMakesTheRunSixDbQuieter) {
    const Loudness unity = loudness(render({"--board", GetParam(), "--seconds", "12"}));
    const Loudness lower =
        loudness(render({"--board", GetParam(), "--seconds", "12", "--gain", "-6"}));
    EXPECT_NEAR(unity.integrated_lufs - lower.integrated_lufs, 6.0, 0.2);
    EXPECT_NEAR(unity.true_peak_dbfs - lower.true_peak_dbfs, 6.0, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Boards, Gain, ::testing::Values("adlib", "roland"), rig::PrintedName{});

TEST(OplOutput, RawTakesTheBareChipWhoseHeldLevelKeepsTheTailToItsBound) {
    std::string card_err, raw_err;
    render({"--board", "adlib", "--seconds", "3", "--stats"}, &card_err);
    const Sound raw =
        render({"--board", "adlib", "--seconds", "3", "--stats", "--opl-output", "raw"}, &raw_err);
    EXPECT_EQ(card_err.find("tail 2.000 s"), std::string::npos) << card_err;
    EXPECT_NE(raw_err.find("tail 2.000 s"), std::string::npos) << raw_err;
    // After the stop the bare chip holds a level; the card's stage lets it
    // go. Half a second after the stop the raw level stands off zero.
    double sum = 0;
    const size_t first = static_cast<size_t>(3.4 * raw.rate_hz), n = raw.rate_hz / 10;
    for (size_t i = first; i < first + n; ++i) sum += raw.frames[2 * i];
    EXPECT_GT(std::fabs(sum / static_cast<double>(n)), 1e-3);
}

TEST(Stats, OneLineTellsTheLengthPassesPeakAndLoudnessOfWhatWasSounded) {
    std::string err;
    const Sound s = render({"--board", "adlib", "--seconds", "4", "--stats"}, &err);
    const Loudness l = loudness(s);
    // "kestravon: played 4.0.. s (tail ...), 0 passes, peak -x dBFS, loudness -y LUFS",
    // after the warning of the AdLib's silent channels.
    const std::string warning = test_program::demo_song_adlib_warning(DEMO_SONG);
    EXPECT_EQ(err.rfind(warning + "kestravon: played 4.0", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_NE(err.find("0 passes"), std::string::npos) << err;
    const auto figure = [&](const std::string& before) {
        const size_t at = err.find(before);
        return at == std::string::npos ? NAN : std::stod(err.substr(at + before.size()));
    };
    EXPECT_NEAR(figure("loudness "), l.integrated_lufs, 0.1) << err;
    EXPECT_NEAR(figure("peak "), peak_dbfs(s, 0, 1e9), 0.1) << err;
}

} // namespace
