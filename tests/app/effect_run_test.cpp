// Sound effects fired from the command line while the Roland plays a song:
// whole offline runs, checked tick by tick through the port log.
#include "port_log_ticks.h"
#include "program.h"

#include "tests/support/param_names.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using port_log::mpu_writes;
using port_log::MpuWrite;
using rig::TempDir;
using test_program::run;
using Bytes = std::vector<uint8_t>;

// A note every 24 ticks. Step j of the song turns off the note of step j - 1
// (from step 1 on) and turns on NOTES[j % 4], every message with its status
// byte. A pass is 96 ticks: its End of Track comes with step 4's note off and
// the restart plays step 4's note on, all on one tick.
constexpr uint8_t NOTES[4] = {0x3C, 0x3E, 0x40, 0x43};
constexpr unsigned STEP_TICKS = 24;
const Bytes kTrack = {0x00, 0x90, 0x3C, 0x64, 0x18, 0x80, 0x3C, 0x40, 0x00, 0x90, 0x3E, 0x64,
                      0x18, 0x80, 0x3E, 0x40, 0x00, 0x90, 0x40, 0x64, 0x18, 0x80, 0x40, 0x40,
                      0x00, 0x90, 0x43, 0x64, 0x18, 0x80, 0x43, 0x40, 0x00, 0xFF, 0x2F, 0x00};

Bytes song_file() {
    Bytes file = {'M', 'T', 'h', 'd', 0,   0,   0,   6, 0, 0, 0,
                  1,   0,   96,  'M', 'T', 'r', 'k', 0, 0, 0, static_cast<uint8_t>(kTrack.size())};
    file.insert(file.end(), kTrack.begin(), kTrack.end());
    return file;
}

Bytes step_bytes(unsigned step) {
    Bytes bytes;
    if (step > 0) bytes = {0x80, NOTES[(step - 1) % 4], 0x40};
    bytes.insert(bytes.end(), {0x90, NOTES[step % 4], 0x64});
    return bytes;
}

// Two patterns. At 0x00, for effect channel 1: a bass drum, its note off 10
// ticks later, the end. At 0x10, for effect channel 2: a program change and a
// note on, 48 ticks later the note's end under running status (it goes out
// with its status byte, 0x91), the end.
Bytes effect_file() {
    Bytes fx(0x20, 0x00);
    const Bytes drum = {0x99, 0x24, 0x64, 0x0A, 0x89, 0x24, 0x40, 0x00, 0xFF};
    const Bytes blip = {0xC1, 0x0B, 0x00, 0x91, 0x48, 0x60, 0x30, 0x48, 0x00, 0x00, 0xFF};
    std::copy(drum.begin(), drum.end(), fx.begin());
    std::copy(blip.begin(), blip.end(), fx.begin() + 0x10);
    return fx;
}

// Timing, from the start. DO_MUSIC programs the timer to 4659 clocks a tick
// (160 beats per minute at 96 ticks per quarter note: 1192737 / 256, bit 0
// set) with the divisor's high byte at clock 5, so tick n falls at clock
// 4665 + 4659 (n - 1) = 6 + 4659 n. DO_MUSIC returns at clock 8, and the key
// test right after it arms both --seconds and --fx-at:
// - "1" comes at 8 + 1193182 = 1193190, between tick 256 (1192710) and 257
//   (1197369): the stop goes out on tick 256;
// - a cue at 0.2 s comes at 8 + 238636 = 238644, between tick 51 (237615)
//   and 52 (242274);
// - a cue at 0.5 s comes at 8 + 596591 = 596599, between tick 128 (596358)
//   and 129 (601017).
// The song's first step plays on tick 1, so step j falls due on 1 + 24 j.
// A cue switches effect mode on at once, but the effects take over only on
// the tick on which the song's next step falls due (the channel's first event
// on that tick, its counter being 0), and every tick from then on: the song
// sends nothing. Right after the tick on which the last playing channel sends
// its reset, effect mode goes off; the pending step plays on the next tick
// and the song goes on 24 ticks a step from there.
constexpr unsigned STOP_TICK = 256;

// While effects play: from the song's step due on `takeover` to the tick on
// which that step is played instead.
struct Pause {
    unsigned takeover;
    unsigned resume;
};

struct EffectCase {
    const char* name;
    std::vector<std::string> fx_at;
    std::map<unsigned, Bytes> effect_bytes; // by tick
    std::vector<Pause> pauses;              // in time order
};

void PrintTo(const EffectCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<MpuWrite> expected_writes(const EffectCase& c) {
    std::map<unsigned, Bytes> by_tick = c.effect_bytes;
    size_t pause = 0;
    unsigned tick = 1;
    for (unsigned step = 0; tick <= STOP_TICK; ++step, tick += STEP_TICKS) {
        if (pause < c.pauses.size() && tick == c.pauses[pause].takeover) {
            tick = c.pauses[pause++].resume;
            if (tick > STOP_TICK) break;
        }
        if (by_tick.count(tick) != 0) ADD_FAILURE() << "song and effects share tick " << tick;
        by_tick[tick] = step_bytes(step);
    }
    if (pause != c.pauses.size()) ADD_FAILURE() << "a takeover tick on which no step falls due";

    // The stop: controller resets and notes off on channels 10 and 2, notes
    // off on channels 1 to 8.
    Bytes& stop = by_tick[STOP_TICK];
    stop.insert(stop.end(),
                {0xB9, 0x79, 0x00, 0xB1, 0x79, 0x00, 0xB1, 0x7B, 0x00, 0xB9, 0x7B, 0x00});
    for (uint8_t status = 0xB0; status <= 0xB7; ++status)
        stop.insert(stop.end(), {status, 0x7B, 0x00});

    std::vector<MpuWrite> out = {{0, 0x331, 0x3F}};
    for (const auto& [t, bytes] : by_tick) {
        for (uint8_t b : bytes) out.push_back({t, 0x330, b});
    }
    out.push_back({STOP_TICK, 0x331, 0xFF});
    return out;
}

class EffectRun : public ::testing::TestWithParam<EffectCase> {};

TEST_P(EffectRun, EffectsTakeTheSongsTicksAndTheSongResumesWithItsPendingStep) {
    TempDir dir;
    const auto song = dir.write("song.mid", song_file());
    const auto fx = dir.write("effects.bin", effect_file());
    const auto log = dir.path() / "ports.log";
    std::vector<std::string> args = {"--song",     song,   "--board",   "roland",
                                     "--seconds",  "1",    "--offline", "--port-log",
                                     log.string(), "--fx", fx};
    for (const std::string& cue : GetParam().fx_at) args.insert(args.end(), {"--fx-at", cue});

    const auto r = run(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mpu_writes(test_program::read_file(log)), expected_writes(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Cues, EffectRun,
    ::testing::Values(
        // Step 3, due on 73, waits for the drum's end on 83 and plays on 84.
        EffectCase{"drum_on_channel_1",
                   {"0.2:1:0"},
                   {{73, {0x99, 0x24, 0x64}}, {83, {0x89, 0x24, 0x40, 0xB9, 0x79, 0x00}}},
                   {{73, 84}}},
        // The blip lasts 48 ticks, over step 4's due tick 97: step 3 plays on 122.
        EffectCase{
            "blip_on_channel_2",
            {"0.2:2:0x10"},
            {{73, {0xC1, 0x0B, 0x91, 0x48, 0x60}}, {121, {0x91, 0x48, 0x00, 0xB1, 0x79, 0x00}}},
            {{73, 122}}},
        // Channel 1 first on the tick they share; channel 1's end on 83 leaves
        // effect mode on for channel 2, whose end on 121 ends it.
        EffectCase{"both_channels_at_once",
                   {"0.2:1:0", "0.2:2:16"},
                   {{73, {0x99, 0x24, 0x64, 0xC1, 0x0B, 0x91, 0x48, 0x60}},
                    {83, {0x89, 0x24, 0x40, 0xB9, 0x79, 0x00}},
                    {121, {0x91, 0x48, 0x00, 0xB1, 0x79, 0x00}}},
                   {{73, 122}}},
        // After the drum the song steps on 84, 108, 132...: the cue at 0.5 s
        // takes step 5's tick 132, and step 5 plays on 181.
        EffectCase{"second_effect_after_the_first_has_ended",
                   {"0.2:1:0", "0.5:2:0x10"},
                   {{73, {0x99, 0x24, 0x64}},
                    {83, {0x89, 0x24, 0x40, 0xB9, 0x79, 0x00}},
                    {132, {0xC1, 0x0B, 0x91, 0x48, 0x60}},
                    {180, {0x91, 0x48, 0x00, 0xB1, 0x79, 0x00}}},
                   {{73, 84}, {132, 181}}}),
    rig::FieldName{});

TEST(EffectRun, CueOnTheAdLibIsRefusedWithAMessageAndNothingReachesTheMpu401) {
    TempDir dir;
    const auto song = dir.write("song.mid", song_file());
    const auto fx = dir.write("effects.bin", effect_file());
    const auto log = dir.path() / "ports.log";
    const auto r = run({"--song", song, "--board", "adlib", "--seconds", "1", "--offline",
                        "--port-log", log.string(), "--fx", fx, "--fx-at", "0.2:1:0"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("kestravon: effect at 0.2 s not started: effects play only while the "
                         "Roland plays the music\n"),
              std::string::npos)
        << r.err;
    const std::string ports = test_program::read_file(log);
    EXPECT_NE(ports.find(" 388 "), std::string::npos); // the AdLib played
    EXPECT_EQ(mpu_writes(ports), std::vector<MpuWrite>{});
}

struct RefusedCue {
    const char* name;
    const char* cue;
    const char* complaint;
};

void PrintTo(const RefusedCue& c, std::ostream* os) {
    *os << c.cue;
}

class EffectCueOutsideTheData : public ::testing::TestWithParam<RefusedCue> {};

TEST_P(EffectCueOutsideTheData, IsAUsageErrorBeforeAnythingRuns) {
    TempDir dir;
    const auto song = dir.write("song.mid", song_file());
    const auto fx = dir.write("effects.bin", effect_file());
    const auto r = run({"--song", song, "--board", "roland", "--seconds", "1", "--offline", "--fx",
                        fx, "--fx-at", "0.2:1:0", "--fx-at", GetParam().cue});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find(GetParam().complaint), std::string::npos) << r.err;
    EXPECT_EQ(r.out, ""); // not even the board question
}

INSTANTIATE_TEST_SUITE_P(
    Cues, EffectCueOutsideTheData,
    ::testing::Values(
        RefusedCue{"decimal_offset_at_the_end", "1:1:4096",
                   "kestravon: --fx-at 1:1:4096: the offset must lie in the effect data, below "
                   "4096, not '4096'"},
        RefusedCue{"hexadecimal_offset_past_the_end", "1:2:0x1fff",
                   "kestravon: --fx-at 1:2:0x1fff: the offset must lie in the effect data, "
                   "below 4096, not '0x1fff'"}),
    rig::FieldName{});

} // namespace
