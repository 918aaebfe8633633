// The host's effect schedule: its cue option, and effects fired through the
// player while the console program plays the song on the Roland.
#include "app/fx_schedule.h"
#include "app/keyboard.h"
#include "driver/roland/fx.h"
#include "driver/roland/roland_data.h"
#include "player/player.h"
#include "tests/support/param_names.h"
#include "tests/support/pc_rig.h"
#include "tests/support/tick_wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using app::FxCue;
using rig::TickBytes;
using Bytes = std::vector<uint8_t>;

// ---- the cue option ------------------------------------------------------------------

struct GoodCue {
    const char* text;
    FxCue cue;
};

void PrintTo(const GoodCue& c, std::ostream* os) {
    *os << c.text;
}

class ParsedCue : public ::testing::TestWithParam<GoodCue> {};

TEST_P(ParsedCue, GivesTimeChannelAndOffset) {
    EXPECT_EQ(app::parse_fx_cue(GetParam().text), GetParam().cue);
}

INSTANTIATE_TEST_SUITE_P(Values, ParsedCue,
                         ::testing::Values(GoodCue{"2.5:1:0x20", {2500, 1, 0x20}},
                                           GoodCue{"0:2:0", {0, 2, 0}},
                                           GoodCue{"10.125:1:4095", {10125, 1, 4095}},
                                           GoodCue{"1:2:0XfFf", {1000, 2, 0xFFF}}),
                         rig::PrintedName{});

struct BadCue {
    const char* text;
    const char* complaint; // part of the message
};

void PrintTo(const BadCue& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class RefusedCue : public ::testing::TestWithParam<BadCue> {};

TEST_P(RefusedCue, SaysWhatIsWrong) {
    try {
        app::parse_fx_cue(GetParam().text);
        FAIL() << "taken: " << GetParam().text;
    } catch (const app::FxCueError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().complaint), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, RefusedCue,
    ::testing::Values(BadCue{"2.5:1", "expected SECONDS:CHANNEL:OFFSET"},
                      BadCue{"2.5:1:0x20:4", "expected SECONDS:CHANNEL:OFFSET"},
                      BadCue{"", "expected SECONDS:CHANNEL:OFFSET"},
                      BadCue{"soon:1:0", "the time must be seconds"},
                      BadCue{"1.2345:1:0", "at most three decimals"},
                      BadCue{"-1:1:0", "the time must be seconds"},
                      BadCue{"1:3:0", "channel must be 1 or 2, not '3'"},
                      BadCue{"1::0", "channel must be 1 or 2"},
                      BadCue{"1:01:0", "channel must be 1 or 2"},
                      BadCue{"1:1:4096", "below 4096, not '4096'"},
                      BadCue{"1:1:0x1000", "below 4096"},
                      BadCue{"1:1:99999999999999999999999", "below 4096"},
                      BadCue{"1:1:ten", "decimal number or a hexadecimal one with 0x"},
                      BadCue{"1:1:0x", "decimal number or a hexadecimal one with 0x"},
                      BadCue{"1:1:-1", "decimal number or a hexadecimal one with 0x"},
                      BadCue{"1:1:12a", "decimal number or a hexadecimal one with 0x"},
                      BadCue{"1:1:", "decimal number or a hexadecimal one with 0x"}),
    rig::PrintedName{});

TEST(FxScheduleCues, ChannelOrOffsetOutsideTheEffectDataIsRefusedAtConstruction) {
    player::PlayerSettings silent;
    silent.adlib_sound = silent.roland_sound = false;
    player::Player player(silent);
    EXPECT_THROW(app::FxSchedule(player, {{0, 3, 0}}), app::FxCueError);
    EXPECT_THROW(app::FxSchedule(player, {{0, 1, player::FX_DATA_SIZE}}), app::FxCueError);
}

// ---- fired during the music ------------------------------------------------------------

struct Events : app::FxScheduleObserver {
    std::vector<std::string> seen;
    void cue_started(const FxCue& cue, pc::Clock) override {
        seen.push_back("started " + std::to_string(cue.channel));
    }
    void cue_refused(const FxCue& cue, pc::Clock) override {
        seen.push_back("refused " + std::to_string(cue.channel));
    }
};

// Keeps only the ticks before `end` (the stop's bytes come after them).
TickBytes before_tick(const TickBytes& all, uint32_t end) {
    TickBytes kept;
    for (const auto& [tick, bytes] : all) {
        if (tick >= 1 && tick < end) kept[tick] = bytes;
    }
    return kept;
}

// A player without sound whose song is `events` (one track) and whose effect
// data is `effects`, the MPU-401's MIDI recorded by tick.
class FxScheduleTest : public ::testing::Test {
protected:
    player::Player& make_player(const Bytes& events, const Bytes& effects) {
        player::PlayerSettings settings;
        settings.song = rig::smf(events);
        settings.fx = effects;
        settings.adlib_sound = settings.roland_sound = false;
        player_.emplace(settings);
        player_->mpu().add_midi_out(wire_);
        player_->machine().add_write_observer(wire_);
        return *player_;
    }
    // The console program with the scripted keys.
    void run_program() { player_->run_program(1, &keys_, nullptr, nullptr); }

    rig::TickWire wire_;
    app::ScriptedKeys keys_;
    std::optional<player::Player> player_; // last: gone before what it is wired to
};

// A note on tick 1, off on tick 97, and again from the start on tick 193.
const Bytes NOTE_SONG = {0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x00, 0x60, 0xFF, 0x2F, 0x00};

TEST_F(FxScheduleTest, EffectsFireAtTheirTimeAndTheSongGoesOnOnceBothChannelsHaveEnded) {
    Bytes effects(0x30, 0x00);
    const Bytes drum = {0x99, 0x24, 0x64, 0x0A, 0x89, 0x24, 0x40, 0x00, 0xFF};
    const Bytes patch = {0xC1, 0x07, 0x00, 0xFF};
    std::copy(drum.begin(), drum.end(), effects.begin() + 0x10);
    std::copy(patch.begin(), patch.end(), effects.begin() + 0x20);
    player::Player& p = make_player(NOTE_SONG, effects);

    Events events;
    app::FxSchedule schedule(p, {{500, 1, 0x10}, {500, 2, 0x20}}, &events);
    p.machine().add_foreground_task(schedule);
    keys_.at(0, 'r');
    keys_.after_first_key_test(pc::clocks_from_ms(1500), '1');
    run_program();

    // At 0.5 s (between ticks 128 and 129) effect mode goes on; the effects
    // take over on the song's next due tick, 193, and end on tick 203; the
    // song's pending event (its restart) plays on tick 204.
    EXPECT_EQ(before_tick(wire_.midi(), 320),
              (TickBytes{{1, {0x90, 0x3C, 0x64}},
                         {97, {0x80, 0x3C, 0x00}},
                         {193, {0x99, 0x24, 0x64, 0xC1, 0x07, 0xB1, 0x79, 0x00}},
                         {203, {0x89, 0x24, 0x40, 0xB9, 0x79, 0x00}},
                         {204, {0x90, 0x3C, 0x64}},
                         {300, {0x80, 0x3C, 0x00}}}));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"started 1", "started 2"}));
    EXPECT_FALSE(p.effects_on());
    EXPECT_EQ(schedule.cues_left(), 0u);
}

TEST_F(FxScheduleTest, ALaterCueSwitchesEffectModeOnAgain) {
    Bytes effects(0x20, 0x00);
    effects[0x10] = 0xFF;
    player::Player& p = make_player(NOTE_SONG, effects);

    Events events;
    // Given out of order: the schedule fires by time.
    app::FxSchedule schedule(p, {{1000, 2, 0x10}, {100, 1, 0x10}}, &events);
    p.machine().add_foreground_task(schedule);
    keys_.at(0, 'r');
    keys_.after_first_key_test(pc::clocks_from_ms(1500), '1');
    run_program();

    // 0.1 s is between ticks 25 and 26: the effect ends on the song's due
    // tick 97, whose event follows on 98. 1.0 s is between ticks 256 and 257:
    // the effect comes on the song's tick 290, its Note Off on 291.
    EXPECT_EQ(before_tick(wire_.midi(), 320), (TickBytes{{1, {0x90, 0x3C, 0x64}},
                                                         {97, {0xB9, 0x79, 0x00}},
                                                         {98, {0x80, 0x3C, 0x00}},
                                                         {194, {0x90, 0x3C, 0x64}},
                                                         {290, {0xB1, 0x79, 0x00}},
                                                         {291, {0x80, 0x3C, 0x00}}}));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"started 1", "started 2"}));
    EXPECT_FALSE(p.effects_on());
}

TEST_F(FxScheduleTest, CueIsRefusedWhileNoMusicPlays) {
    player::Player& p = make_player(NOTE_SONG, Bytes(0x20, 0xFF));
    Events events;
    app::FxSchedule schedule(p, {{0, 1, 0x10}}, &events);
    EXPECT_EQ(schedule.next_due(0), pc::NEVER); // not armed before the first key test
    schedule.on_key_test(100);
    EXPECT_EQ(schedule.next_due(100), 100u);
    schedule.run_due(100);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"refused 1"}));
    EXPECT_EQ(ROL.FX_FLAG, 0);
    EXPECT_FALSE(FX_PLAYING(1));
    EXPECT_FALSE(p.effects_on());
    EXPECT_EQ(schedule.next_due(100), pc::NEVER);
}

} // namespace
