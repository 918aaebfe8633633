// The sound-effect sequencer on the Roland's ticks, and the host's interface
// to it.
#include "fx_rig.h"

#include "driver/pcdriv.h"
#include "driver/roland/fx.h"
#include "driver/roland/mpu_port.h"
#include "driver/roland/roland_data.h"
#include "driver/sequencer/sequencer_data.h"
#include "tests/support/param_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using fx_test::RolandRig;
using fx_test::TickBytes;
using Bytes = std::vector<uint8_t>;

// A song whose bytes never show while the effects take every tick: a program
// change on the first tick, then every 96 ticks.
const Bytes QUIET_SONG = {0x00, 0xC0, 0x05, 0x60, 0xFF, 0x2F, 0x00};

constexpr uint16_t PATTERN_A = 0x100;
constexpr uint16_t PATTERN_B = 0x200;

class FxTest : public RolandRig {
protected:
    // The Roland plays `song` from the next tick on (tick 1).
    static void start_music(const Bytes& song = QUIET_SONG) {
        load_song(song);
        PCDRIV.BOARDFLG = 0;
        DO_MUSIC();
    }
};

// ---- patterns, through real ticks -------------------------------------------------

struct PatternCase {
    const char* name;
    Bytes pattern;
    uint8_t channel;
    uint16_t offset;
    uint16_t delay_ticks;
    uint32_t ticks; // how long to let it play
    TickBytes expected;
    uint16_t ended_at; // the position it ends with, from the pattern's start
};

void PrintTo(const PatternCase& c, std::ostream* os) {
    *os << c.name;
}

class Pattern : public FxTest, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(Pattern, SendsItsEventsOnTheirTicksAndEndsWithItsChannelsReset) {
    const PatternCase& c = GetParam();
    put_fx(c.offset, c.pattern);
    start_music();
    ASSERT_TRUE(FX_ENABLE(true));
    ASSERT_TRUE(FX_START(c.channel, c.offset, c.delay_ticks));
    run_ticks(c.ticks);
    EXPECT_EQ(wire_.midi(), c.expected);
    EXPECT_FALSE(FX_PLAYING(c.channel));
    EXPECT_EQ(c.channel == 1 ? ROL.CH1_INTC : ROL.CH2_INTC, 0);
    EXPECT_EQ(c.channel == 1 ? ROL.CH1_PATTP : ROL.CH2_PATTP, c.offset + c.ended_at);
}

// clang-format off
const PatternCase PATTERNS[] = {
    // name, pattern,
    //     channel, offset, delay, ticks to run, expected bytes by tick, where it ends
    {"OnlyTheEndMarkerOnChannel1", {0xFF},
        1, PATTERN_A, 0, 5, {{1, {0xB9, 0x79, 0x00}}}, 0},
    {"OnlyTheEndMarkerOnChannel2", {0xFF},
        2, PATTERN_A, 0, 5, {{1, {0xB1, 0x79, 0x00}}}, 0},
    {"DeltaZeroKeepsToTheSameTick", {0x99, 0x24, 0x64, 0x00, 0x89, 0x24, 0x40, 0x00, 0xFF},
        1, PATTERN_A, 0, 5, {{1, {0x99, 0x24, 0x64, 0x89, 0x24, 0x40, 0xB9, 0x79, 0x00}}}, 0},
    {"DeltasCountTicksUpToTheResetAfterTheLastEvent",
        {0xC9, 0x05, 0x03, 0x99, 0x24, 0x64, 0x05, 0xFF},
        1, PATTERN_A, 0, 15,
        {{1, {0xC9, 0x05}}, {4, {0x99, 0x24, 0x64}}, {9, {0xB9, 0x79, 0x00}}}, 7},
    {"RunningStatusGoesOutWithItsStatusByte", {0x99, 0x24, 0x64, 0x00, 0x26, 0x64, 0x00, 0xFF},
        1, PATTERN_A, 0, 5, {{1, {0x99, 0x24, 0x64, 0x99, 0x26, 0x64, 0xB9, 0x79, 0x00}}}, 0},
    // A data byte behind a system status repeats that status alone and is
    // then read as the delta: 5 ticks.
    {"SystemStatusIsSentAlone", {0xF8, 0x00, 0x05, 0xFF},
        2, PATTERN_A, 0, 10, {{1, {0xF8, 0xF8}}, {6, {0xB1, 0x79, 0x00}}}, 3},
    {"TwoByteDeltaWaits128Ticks", {0x99, 0x24, 0x64, 0x81, 0x00, 0xFF},
        1, PATTERN_A, 0, 135, {{1, {0x99, 0x24, 0x64}}, {129, {0xB9, 0x79, 0x00}}}, 5},
    {"DeltaBeyond16BitsKeepsItsLow16BitsSo65536IsTheSameTick",
        {0x99, 0x24, 0x64, 0x84, 0x80, 0x00, 0x89, 0x24, 0x40, 0x01, 0xFF},
        1, PATTERN_A, 0, 5,
        {{1, {0x99, 0x24, 0x64, 0x89, 0x24, 0x40}}, {2, {0xB9, 0x79, 0x00}}}, 10},
    {"StartDelayPutsOffTheFirstEvent", {0xC9, 0x05, 0x00, 0xFF},
        1, PATTERN_A, 2, 6, {{3, {0xC9, 0x05, 0xB9, 0x79, 0x00}}}, 0},
    // Choice: data bytes before the channel's first status byte have no
    // length; the channel ends there as at its end marker.
    {"DataByteBeforeAnyStatusEndsTheChannel", {0x24, 0x64, 0x00, 0xFF},
        1, PATTERN_A, 0, 5, {{1, {0xB9, 0x79, 0x00}}}, 0},
    // Choice: a pattern that runs off the end of the effect data ends there.
    {"PatternRunningOffTheEffectDataEndsAtItsEnd", {0xC9, 0x05, 0x00},
        1, FXD_SIZE - 3, 0, 5, {{1, {0xC9, 0x05, 0xB9, 0x79, 0x00}}}, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Patterns, Pattern, ::testing::ValuesIn(PATTERNS), rig::FieldName{});

TEST_F(FxTest, BothChannelsPlayOnOneTickChannel1First) {
    put_fx(PATTERN_A, {0x99, 0x24, 0x64, 0x00, 0xFF});
    put_fx(PATTERN_B, {0x91, 0x30, 0x64, 0x02, 0x81, 0x30, 0x40, 0x00, 0xFF});
    start_music();
    ASSERT_TRUE(FX_ENABLE(true));
    ASSERT_TRUE(FX_START(2, PATTERN_B, 0)); // the order of starting does not count
    ASSERT_TRUE(FX_START(1, PATTERN_A, 0));
    run_ticks(5);
    // Channel 1 ending on tick 1 does not keep channel 2 from being served.
    EXPECT_EQ(wire_.midi(), (TickBytes{{1, {0x99, 0x24, 0x64, 0xB9, 0x79, 0x00, 0x91, 0x30, 0x64}},
                                       {3, {0x81, 0x30, 0x40, 0xB1, 0x79, 0x00}}}));
}

TEST_F(FxTest, RunningStatusCarriesIntoTheNextPatternOfTheSameChannel) {
    put_fx(PATTERN_A, {0x99, 0x24, 0x64, 0x00, 0xFF});
    put_fx(PATTERN_A + 0x10, {0x91, 0x30, 0x64, 0x00, 0xFF});
    put_fx(PATTERN_B, {0x26, 0x64, 0x00, 0xFF}); // begins with data bytes
    start_music();
    ASSERT_TRUE(FX_ENABLE(true));
    FX_START(1, PATTERN_A, 0);
    FX_START(2, PATTERN_A + 0x10, 0);
    run_ticks(2);
    FX_START(1, PATTERN_B, 0);
    FX_START(2, PATTERN_B, 0);
    run_ticks(2);
    EXPECT_EQ(
        wire_.midi(),
        (TickBytes{{1, {0x99, 0x24, 0x64, 0xB9, 0x79, 0x00, 0x91, 0x30, 0x64, 0xB1, 0x79, 0x00}},
                   {3, {0x99, 0x26, 0x64, 0xB9, 0x79, 0x00, 0x91, 0x26, 0x64, 0xB1, 0x79, 0x00}}}));
}

TEST_F(FxTest, EffectEventsLeaveTheirLengthAsTheDriversRunningCount) {
    put_fx(PATTERN_A, {0x99, 0x24, 0x64, 0x01, 0xC9, 0x05, 0x01, 0xFF});
    start_music();
    SEQ.MIDISTATUS = 0x93;
    ASSERT_TRUE(FX_ENABLE(true));
    FX_START(1, PATTERN_A, 0);
    run_ticks(1);
    EXPECT_EQ(SEQ.MIDIDATASIZ, 3); // status byte included
    run_ticks(1);
    EXPECT_EQ(SEQ.MIDIDATASIZ, 2);
    EXPECT_EQ(SEQ.MIDISTATUS, 0x93); // the song's running status is its own
}

// ---- effect mode and the song ------------------------------------------------------

TEST_F(FxTest, EffectModeTakesOverOnTheSongsNextDueTickAndGivesItBackOnTheNextTick) {
    // Program changes on ticks 1, 11 and 21.
    start_music({0x00, 0xC0, 0x05, 0x0A, 0xC0, 0x06, 0x0A, 0xC0, 0x07, 0x60, 0xFF, 0x2F, 0x00});
    put_fx(PATTERN_A, {0xFF});
    put_fx(PATTERN_B, {0xFF});
    run_ticks(3);
    ASSERT_TRUE(FX_ENABLE(true));
    FX_START(1, PATTERN_A, 0);
    run_ticks(9); // to tick 12: the first effect tick is the song's due tick 11
    FX_START(2, PATTERN_B, 0);
    run_ticks(3); // to tick 15: from then on the effects have every tick
    ASSERT_TRUE(FX_ENABLE(false));
    run_ticks(15); // the song's pending event plays on tick 16, the next 10 later
    EXPECT_EQ(wire_.midi(), (TickBytes{{1, {0xC0, 0x05}},
                                       {11, {0xB9, 0x79, 0x00}},
                                       {13, {0xB1, 0x79, 0x00}},
                                       {16, {0xC0, 0x06}},
                                       {26, {0xC0, 0x07}}}));
}

class IntFlag : public FxTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(IntFlag, HoldsTheSequencerOnlyWhenExactly1) {
    SWITCHLAPC1TOUART(); // the bytes go out as MIDI
    put_fx(PATTERN_A, {0xC9, 0x05, 0x03, 0xFF});
    put_fx(PATTERN_B, {0xFF});
    FX_START(1, PATTERN_A, 0); // due now
    FX_START(2, PATTERN_B, 5); // waiting
    ROL.INT_FLAG = GetParam();
    EXPECT_EQ(ROL_FX_DRIVER(), 1);
    if (GetParam() == 1) {
        EXPECT_TRUE(wire_.midi().empty());
        EXPECT_EQ(ROL.CH1_INTC, 0);
        EXPECT_EQ(ROL.CH1_PATTP, PATTERN_A);
        EXPECT_EQ(ROL.CH2_INTC, 5);
        EXPECT_TRUE(FX_PLAYING(1) && FX_PLAYING(2));
    } else {
        EXPECT_EQ(wire_.midi(), (TickBytes{{0, {0xC9, 0x05}}}));
        EXPECT_EQ(ROL.CH1_INTC, 2);
        EXPECT_EQ(ROL.CH1_PATTP, PATTERN_A + 3);
        EXPECT_EQ(ROL.CH2_INTC, 4);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, IntFlag, ::testing::Values(0, 1, 2, 0xFF), rig::ByteName{});

TEST_F(FxTest, HoldSetsIntFlagToExactly1AndReleaseClearsIt) {
    FX_HOLD(true);
    EXPECT_EQ(ROL.INT_FLAG, 1);
    FX_HOLD(false);
    EXPECT_EQ(ROL.INT_FLAG, 0);
}

// ---- the host interface ------------------------------------------------------------

struct BadStart {
    uint8_t channel;
    uint16_t offset;
};

void PrintTo(const BadStart& c, std::ostream* os) {
    *os << "channel " << int{c.channel} << ", offset " << c.offset;
}

class RejectedStart : public FxTest, public ::testing::WithParamInterface<BadStart> {};

TEST_P(RejectedStart, ChangesNothing) {
    ROL.CH1_PATTP = 0x111;
    ROL.CH1_INTC = 7;
    ROL.CH2_PATTP = 0x222;
    ROL.CH2_INTC = 9;
    EXPECT_FALSE(FX_START(GetParam().channel, GetParam().offset, 0));
    EXPECT_FALSE(FX_PLAYING(1) || FX_PLAYING(2));
    EXPECT_EQ(ROL.CH1_PATTP, 0x111);
    EXPECT_EQ(ROL.CH1_INTC, 7);
    EXPECT_EQ(ROL.CH2_PATTP, 0x222);
    EXPECT_EQ(ROL.CH2_INTC, 9);
}

INSTANTIATE_TEST_SUITE_P(ChannelsOtherThan1Or2AndOffsetsOutsideFxd, RejectedStart,
                         ::testing::Values(BadStart{0, PATTERN_A}, BadStart{3, PATTERN_A},
                                           BadStart{0xFF, 0}, BadStart{1, FXD_SIZE},
                                           BadStart{2, 0xFFFF}),
                         rig::PrintedName{});

TEST_F(FxTest, PlayingIsFalseForChannelsOtherThan1Or2) {
    ROL.CH1_FLAG = 0xFF;
    ROL.CH2_FLAG = 0xFF;
    EXPECT_FALSE(FX_PLAYING(0));
    EXPECT_FALSE(FX_PLAYING(3));
}

int g_ticks_between_stores = 0;

TEST_F(FxTest, RestartingAPlayingChannelLeavesEveryTickBetweenItsStoresSomethingWhole) {
    SWITCHLAPC1TOUART();
    put_fx(PATTERN_A, {0x99, 0x24, 0x64, 0x01, 0x89, 0x24, 0x40, 0x00, 0xFF});
    put_fx(PATTERN_B, {0xC9, 0x07, 0x10, 0xFF});
    FX_START(1, PATTERN_A, 0);
    ROL_FX_DRIVER(); // the Note On; its Note Off is due on the next tick
    wire_.clear_midi();
    // A tick after each store: none may play pattern A on, nor pattern B
    // from a half-written position and counter.
    ASSERT_TRUE(FX_START(1, PATTERN_B, 0, [] {
        ++g_ticks_between_stores;
        ROL_FX_DRIVER();
    }));
    EXPECT_EQ(g_ticks_between_stores, 4);
    EXPECT_EQ(wire_.midi(), (TickBytes{{0, {0xC9, 0x07}}})); // only after the flag
    EXPECT_EQ(ROL.CH1_PATTP, PATTERN_B + 3);
    EXPECT_EQ(ROL.CH1_INTC, 0x0F);
}

TEST_F(FxTest, EffectModeGoesOnOnlyWhileTheRolandPlays) {
    EXPECT_FALSE(FX_ENABLE(true)); // nothing plays
    EXPECT_EQ(ROL.FX_FLAG, 0);
    SEQ.MUSICPLAYFLG = 0xFF;
    PCDRIV.BOARDFLG = 1; // the AdLib plays
    EXPECT_FALSE(FX_ENABLE(true));
    EXPECT_EQ(ROL.FX_FLAG, 0);
    PCDRIV.BOARDFLG = 0;
    EXPECT_TRUE(FX_ENABLE(true));
    EXPECT_NE(ROL.FX_FLAG, 0);
    EXPECT_TRUE(FX_ENABLE(false));
    EXPECT_EQ(ROL.FX_FLAG, 0);
}

// ---- the effect data file ------------------------------------------------------------

struct Report : pc::FileReport {
    std::vector<std::pair<uint64_t, uint64_t>> partial;
    void open_failed(const std::string&, const std::string&, int) override {}
    void partly_read(const std::string&, const std::string&, uint64_t size,
                     uint64_t read) override {
        partial.emplace_back(size, read);
    }
};

TEST_F(FxTest, EffectFileLoadsIntoFxdAndALongerOneIsCutAtItsEnd) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("kestravon-fxd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "effects";
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < FXD_SIZE + 904; ++i) out.put(static_cast<char>(i * 7));
    }
    Report report;
    machine_.dos().set_report(&report);
    machine_.dos().map("0", path.string());
    machine_.dos().map("vorlek.mid", (dir / "absent.mid").string());
    PCDRIV.BOARDFLG = 0;
    LOAD_FILES();
    std::filesystem::remove_all(dir);

    for (int i = 0; i < FXD_SIZE; ++i) ASSERT_EQ(PCDRIV.FXD[i], static_cast<uint8_t>(i * 7)) << i;
    EXPECT_EQ(report.partial,
              (std::vector<std::pair<uint64_t, uint64_t>>{{FXD_SIZE + 904, FXD_SIZE}}));
    for (uint8_t b : PCDRIV.MIDIPLAYBUFFER1) ASSERT_EQ(b, 0); // no song file: left as it was
}

} // namespace
