// The player core: the driver's entry points with their order rules, the
// sound chain pushed to sinks and pulled with render(), and its settings.
#include "player/player.h"

#include "backends/fluidsynth.h"
#include "backends/native_parts.h"
#include "driver/pcdriv.h"
#include "driver/roland/roland_data.h"
#include "tests/support/audio_test_util.h"
#include "tests/support/param_names.h"
#include "tests/support/pc_rig.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using player::Board;
using player::Player;
using player::PlayerSettings;
using player::Status;

constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";

// The file is read in binary so that no byte is translated. A file that cannot be opened gives an
// empty vector and no error of its own.
std::vector<uint8_t> file_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Tests just that the file opens; its content is not looked at.
bool default_soundfont_present() {
    return std::ifstream(outputs::DEFAULT_SOUNDFONT_PATH).good();
}

// Collects what the player reports, for the tests to read after its construction or a load.
// `silent` and `stages` grow together, so the same index in both belongs to one report.
struct Messages : player::Report {
    void open_failed(const std::string& dos_name, const std::string&, int) override {
        failed.push_back(dos_name);
    }
    void partly_read(const std::string&, const std::string&, uint64_t, uint64_t) override {}
    void roland_silent(const std::string& reason, player::SynthStage stage) override {
        silent.push_back(reason);
        stages.push_back(stage);
    }
    std::vector<std::string> failed;
    std::vector<std::string> silent;
    std::vector<player::SynthStage> stages;
};

// The first `frames` frames of the demo song on `board`, pushed: a sink on
// the tee, the commands, time run on past the frames, the chain finished.
std::vector<float> pushed(Board board, uint32_t rate_hz, uint64_t frames) {
    PlayerSettings s;
    s.song = std::filesystem::path(DEMO_SONG);
    s.rate_hz = rate_hz;
    s.parts = player::native_sound_parts();
    Player p(s);
    audio_test::MemorySink sink(rate_hz);
    // The sink joins before the first command, so its frames count from clock 0 and include the
    // time the load takes. The pulled run starts there too, which is what lets the two be compared
    // index by index.
    p.audio_out().add(sink);
    // These helpers return a vector, and GoogleTest's ASSERT macros need a void function, so the
    // checks here are EXPECTs and the run goes on after a failure.
    EXPECT_EQ(p.load_files(board), Status::ok);
    EXPECT_EQ(p.do_music(1), Status::ok);
    // The target is an absolute clock. The extra tenth of a second makes up for frames still held
    // inside the chain, so that at least `frames` of them reach the sink.
    p.run_until(pc::clocks_from_units(frames, rate_hz) + pc::PIT_HZ / 10);
    p.finish();
    EXPECT_TRUE(sink.finished);
    EXPECT_GE(sink.frames(), frames);
    // Two samples make a stereo frame. This is meant to cut: had the sink fallen short, resize
    // would pad with zeros, which the frame check above reports.
    sink.samples.resize(2 * frames);
    return sink.samples;
}

// The same, pulled in uneven blocks with the song given as bytes; checks the
// machine's lead after every call.
std::vector<float> pulled(Board board, uint32_t rate_hz, uint64_t frames, uint64_t* most_lead) {
    PlayerSettings s;
    s.song = file_bytes(DEMO_SONG);
    s.rate_hz = rate_hz;
    s.pull = true;
    s.parts = player::native_sound_parts();
    Player p(s);
    EXPECT_EQ(p.load_files(board), Status::ok);
    EXPECT_EQ(p.do_music(1), Status::ok);
    // One round of these blocks is 15845 frames. For 3 s at 48 kHz, 144000 frames, nine rounds
    // give 142605, and the next four blocks (1, 17, 256, 4000) bring it to 146879, where the loop
    // ends.
    static constexpr size_t BLOCKS[] = {1, 17, 256, 4000, 3, 1023, 64, 9999, 480, 2};
    std::vector<float> out;
    std::vector<float> block;
    *most_lead = 0;
    for (size_t i = 0; out.size() < 2 * frames; ++i) {
        const size_t n = BLOCKS[i % std::size(BLOCKS)];
        // Any sample that render() leaves unwritten stays NaN. NaN compares unequal to everything,
        // so the sample comparison in the test then fails there instead of passing on stale data.
        block.assign(2 * n, std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ(p.render(block.data(), n), n);
        out.insert(out.end(), block.begin(), block.end());
        *most_lead = std::max(*most_lead, p.lead_frames());
        EXPECT_LE(p.lead_frames(), p.max_lead_frames()) << "after " << out.size() / 2 << " frames";
    }
    // Checked before the cut below, since the player's count includes the frames of the last block
    // that go past `frames`.
    EXPECT_EQ(p.pulled_frames(), out.size() / 2);
    out.resize(2 * frames);
    return out;
}

struct ChainCase {
    const char* name;
    Board board;
    uint32_t rate_hz;
};

class PulledAudio : public ::testing::TestWithParam<ChainCase> {};

TEST_P(PulledAudio, IsSampleForSampleWhatAPushedRunOfTheSameCommandsWrites) {
    const ChainCase c = GetParam();
    // Only the Roland cases need the soundfont. The skip comes before a Player is made, and the
    // AdLib cases run either way.
    if (c.board == Board::roland && !default_soundfont_present())
        GTEST_SKIP() << "no soundfont at " << outputs::DEFAULT_SOUNDFONT_PATH
                     << " (Debian's fluid-soundfont-gm)";
    const uint64_t frames = uint64_t{c.rate_hz} * 3; // 3 s
    const std::vector<float> push = pushed(c.board, c.rate_hz, frames);
    uint64_t most_lead = 0;
    const std::vector<float> pull = pulled(c.board, c.rate_hz, frames, &most_lead);
    ASSERT_EQ(push.size(), pull.size());
    size_t first_difference = push.size();
    // Stops at the first difference, so a mismatch gives one failure rather than one for each
    // later sample. If none is found, `first_difference` keeps the vector's size, which is what
    // the check below expects.
    for (size_t i = 0; i < push.size(); ++i) {
        if (push[i] != pull[i]) {
            first_difference = i;
            break;
        }
    }
    EXPECT_EQ(first_difference, push.size()) << "frame " << first_difference / 2;
    // The song sounds: the comparison is not one of silences.
    EXPECT_GT(audio_test::rms(push, 0, push.size()), 0.005);
    RecordProperty("most_lead_frames", std::to_string(most_lead));
}

// 8000 and 192000 Hz are the ends of the accepted range: BadSettings below has 7999 and 192001
// refused. 22050 Hz adds a rate that is no whole fraction of 48000.
INSTANTIATE_TEST_SUITE_P(Player, PulledAudio,
                         ::testing::Values(ChainCase{"AdLib48k", Board::adlib, 48000},
                                           ChainCase{"AdLib8k", Board::adlib, 8000},
                                           ChainCase{"AdLib192k", Board::adlib, 192000},
                                           ChainCase{"Roland48k", Board::roland, 48000},
                                           ChainCase{"Roland22k", Board::roland, 22050}),
                         rig::FieldName{});

// One note, held: a song for the order rules and the effects.
const std::vector<uint8_t> HELD_NOTE =
    rig::smf({0x00, 0x90, 60, 100, 0x83, 0xFF, 0x7F, 0x80, 60, 0x00, 0x00, 0xFF, 0x2F, 0x00});

// Settings with both boards' sound off, which the tests then change as they need. The parts are
// given all the same, so a test can switch a board's sound on by its flag alone. The default
// song's note is held for 0x83 0xFF 0x7F, that is 3 * 16384 + 127 * 128 + 127 = 65535 ticks.
PlayerSettings quiet(std::vector<uint8_t> song = HELD_NOTE) {
    PlayerSettings s;
    s.song = std::move(song);
    s.fx = std::vector<uint8_t>{0x99, 0x24, 0x64, 0x18, 0x89, 0x24, 0x40, 0x00, 0xFF};
    s.adlib_sound = false;
    s.roland_sound = false;
    s.parts = player::native_sound_parts();
    return s;
}

TEST(Player, EntryPointsAreRefusedOutOfOrderWithoutRunningTheDriver) {
    Player p(quiet());
    EXPECT_EQ(p.terminate(), Status::not_playing);
    EXPECT_EQ(p.do_music(1), Status::not_loaded);
    EXPECT_EQ(p.fx_start(1, 0, 0), Status::not_playing);
    EXPECT_EQ(p.now(), 0u); // nothing ran
    EXPECT_EQ(p.load_files(Board::adlib), Status::ok);
    EXPECT_EQ(PCDRIV.BOARDFLG, 1);
    // Song number 0 is passed on to the driver, as the next check shows. The music now plays, so
    // the calls after it meet the rules for a playing driver.
    EXPECT_EQ(p.do_music(0), Status::ok);
    EXPECT_EQ(PCDRIV.SONG_NUMBER, 0);
    EXPECT_EQ(p.do_music(1), Status::playing);
    EXPECT_EQ(p.load_files(Board::roland), Status::playing);
    // The music plays, but on the AdLib, so the refusal here is about the board and not about the
    // order of calls.
    EXPECT_EQ(p.fx_start(1, 0, 0), Status::not_roland);
    const pc::Clock before = p.now();
    EXPECT_EQ(p.terminate(), Status::ok);
    EXPECT_GT(p.now(), before); // the stop's writes take virtual time
    EXPECT_EQ(p.terminate(), Status::not_playing);
    EXPECT_EQ(p.do_music(1), Status::ok); // the song stays loaded
    EXPECT_STREQ(player::status_name(Status::not_roland), "not_roland");
}

TEST(Player, AnEffectOnTheRolandTakesTheTicksUntilBothChannelsEnd) {
    Player p(quiet());
    ASSERT_EQ(p.load_files(Board::roland), Status::ok);
    ASSERT_EQ(p.do_music(1), Status::ok);
    // Both refusals come while the Roland plays, so only the argument can be the cause. An offset
    // equal to FXD_SIZE is already out of range, and neither call may switch effect mode on.
    EXPECT_EQ(p.fx_start(3, 0, 0), Status::bad_channel);
    EXPECT_EQ(p.fx_start(1, FXD_SIZE, 0), Status::bad_offset);
    EXPECT_EQ(ROL.FX_FLAG, 0);
    ASSERT_EQ(p.fx_start(1, 0, 0), Status::ok);
    EXPECT_NE(ROL.FX_FLAG, 0);
    // The pattern lasts 24 ticks (about 94 ms); effect mode ends after it.
    p.run_until(p.now() + pc::clocks_from_ms(50));
    EXPECT_NE(ROL.FX_FLAG, 0);
    // This is 250 ms after the effect's start, well past the pattern's 94 ms, while the look
    // before it at 50 ms fell inside.
    p.run_until(p.now() + pc::clocks_from_ms(200));
    EXPECT_EQ(ROL.FX_FLAG, 0);
    EXPECT_EQ(p.terminate(), Status::ok);
    EXPECT_EQ(p.fx_start(1, 0, 0), Status::not_playing);
}

// Starts effect channel 1 through the player at the console program's first
// key test, as a host's foreground task does, and looks at what the player
// shows then and `later` clocks after.
class EffectAtStart final : public pc::ForegroundTask {
public:
    EffectAtStart(Player& player, pc::Clock later) : player_(player), later_(later) {}
    // Only the first key test sets the start. The console program tests for keys again and again,
    // and a start that moved with each test would push the second look away.
    void on_key_test(pc::Clock now) override {
        if (!start_) start_ = now;
    }
    // Due twice at most: at the first key test, then `later_` clocks after it. Before that key
    // test and after the second look there is nothing to wait for, so it answers NEVER.
    pc::Clock next_due(pc::Clock) override {
        if (!start_ || looked_) return pc::NEVER;
        return started_ ? *start_ + later_ : *start_;
    }
    // The first call starts the effect and notes the player's state at once; the second looks
    // again and ends the task.
    void run_due(pc::Clock) override {
        if (!started_) {
            started_ = true;
            status = player_.fx_start(1, 0, 0);
            playing_at_start = player_.music_playing();
            board_at_start = player_.board();
            on_at_start = player_.effects_on();
            return;
        }
        looked_ = true;
        on_later = player_.effects_on();
        flag_later = ROL.FX_FLAG;
    }

    Status status = Status::ok;
    // This field and those below it start at the opposite of what the test expects, so a task that
    // never ran, or ran only once, makes the checks fail.
    bool playing_at_start = false;
    Board board_at_start = Board::adlib;
    bool on_at_start = false;
    bool on_later = true;
    uint8_t flag_later = 0xFF;

private:
    Player& player_;
    pc::Clock later_;
    std::optional<pc::Clock> start_;
    bool started_ = false;
    bool looked_ = false;
};

TEST(Player, ShowsTheMusicTheBoardAndTheEffectModeWhoeverDrivesTheDriver) {
    Player p(quiet());
    EXPECT_FALSE(p.music_playing());
    EXPECT_EQ(p.board(), Board::roland); // the driver's data as at load
    EXPECT_FALSE(p.effects_on());
    ASSERT_EQ(p.load_files(Board::adlib), Status::ok);
    EXPECT_EQ(p.board(), Board::adlib);
    ASSERT_EQ(p.do_music(1), Status::ok);
    EXPECT_TRUE(p.music_playing());
    ASSERT_EQ(p.terminate(), Status::ok);
    EXPECT_FALSE(p.music_playing());

    // The console program chooses the Roland; the effect's pattern lasts 24
    // ticks (about 94 ms), and effect mode goes off after it while the
    // program runs, before the stop a second later.
    EffectAtStart effect(p, pc::clocks_from_ms(500));
    p.machine().add_foreground_task(effect);
    // The look 500 ms after the first key test falls between the pattern's end, at about 94 ms,
    // and the stop key at 1000 ms. So an effect mode found off there was ended by the pattern and
    // not by the stop.
    rig::ScriptedKeys keys;
    keys.at(0, 'r');
    keys.at(pc::clocks_from_ms(1000), '1');
    p.run_program(1, &keys, nullptr, nullptr);
    EXPECT_EQ(effect.status, Status::ok);
    EXPECT_TRUE(effect.playing_at_start);
    // The player was last on the AdLib, so Roland here shows that board() follows the console
    // program's choice and not the last load_files() call.
    EXPECT_EQ(effect.board_at_start, Board::roland);
    EXPECT_TRUE(effect.on_at_start);
    EXPECT_FALSE(effect.on_later);
    EXPECT_EQ(effect.flag_later, 0);
    EXPECT_FALSE(p.music_playing());
    EXPECT_EQ(p.board(), Board::roland);
}

// "r" at the board question, then "1" as soon as effect mode is on.
class StopDuringEffect final : public pc::KeySource {
public:
    explicit StopDuringEffect(const Player& player) : player_(player) {}
    // `taken_` says which key is next. The second is offered only while effect mode is on, so the
    // program cannot be stopped before the effect has started.
    std::optional<uint16_t> peek(pc::Clock) override {
        if (taken_ == 0) return uint16_t{'r'};
        if (taken_ == 1 && player_.effects_on()) return uint16_t{'1'};
        return std::nullopt;
    }
    // Counts a key only if peek() would show one now, so a take with nothing on offer does not
    // move on to the next key.
    void take(pc::Clock now) override { taken_ += peek(now).has_value() ? 1 : 0; }
    // The second key waits for the player's state and not for a clock, so there is no time to
    // announce.
    pc::Clock next_scheduled(pc::Clock) override { return pc::NEVER; }
    bool exhausted(pc::Clock) override { return taken_ >= 2; }

private:
    const Player& player_;
    int taken_ = 0;
};

TEST(Player, TheConsoleProgramsStopSwitchesEffectModeOff) {
    Player p(quiet());
    EffectAtStart effect(p, pc::clocks_from_ms(500));
    p.machine().add_foreground_task(effect);
    StopDuringEffect keys(p);
    p.run_program(1, &keys, nullptr, nullptr);
    // Without this the checks below would prove nothing, as effect mode would be off simply
    // because it never went on.
    ASSERT_TRUE(effect.on_at_start);
    EXPECT_FALSE(p.music_playing());
    EXPECT_FALSE(p.effects_on());
    EXPECT_EQ(ROL.FX_FLAG, 0);
}

// What the stop hooks see: each call's clock, and the MIDI stream up to it.
struct StopRecorder : player::StopHook, pc::MidiOut, pc::PortWriteObserver {
    void on_roland_stop(pc::Clock now) override {
        stops.push_back(now);
        // Stores how many MIDI bytes had been sent by this stop. Comparing it later with the full
        // count shows whether any byte followed.
        bytes_at_stop.push_back(bytes.size());
    }
    void on_midi_byte(pc::Clock, uint8_t byte) override { bytes.push_back(byte); }
    void on_port_write(pc::Clock now, uint16_t port, uint8_t value) override {
        // Notes just the reset commands to the MPU-401, taken from the port writes themselves, as
        // a measure for the hook's clocks that does not depend on the hook.
        if (port == pc::Mpu401::STATUS_PORT && value == pc::Mpu401::CMD_RESET)
            resets.push_back(now);
    }
    std::vector<pc::Clock> stops;
    std::vector<size_t> bytes_at_stop;
    std::vector<uint8_t> bytes;
    std::vector<pc::Clock> resets;
};

TEST(Player, EachStopOfTheRolandCallsTheStopHooksOnceAtItsResetCommandAfterItsLastMidiByte) {
    Player p(quiet());
    StopRecorder hook;
    p.add_stop_hook(hook);
    p.mpu().add_midi_out(hook);
    p.machine().add_write_observer(hook);
    // A failed ASSERT leaves only this lambda and not the test, so the checks after each call
    // still run.
    const auto play_and_stop = [&p](Board board) {
        ASSERT_EQ(p.load_files(board), Status::ok);
        ASSERT_EQ(p.do_music(1), Status::ok);
        p.run_until(p.now() + pc::clocks_from_ms(300));
        ASSERT_EQ(p.terminate(), Status::ok);
    };
    play_and_stop(Board::roland);
    ASSERT_EQ(hook.stops.size(), 1u);
    // Equal lists mean one hook call for each reset, at the same clock.
    EXPECT_EQ(hook.stops, hook.resets);
    // The stop's last message, All Notes Off on channel 8, came before; nothing after.
    ASSERT_GE(hook.bytes_at_stop[0], 3u);
    EXPECT_EQ(hook.bytes_at_stop[0], hook.bytes.size());
    // 0xB7 is a control change on channel 8, as the low four bits count channels from 0, and 0x7B
    // is controller 123, All Notes Off.
    EXPECT_EQ(std::vector<uint8_t>(hook.bytes.end() - 3, hook.bytes.end()),
              (std::vector<uint8_t>{0xB7, 0x7B, 0x00}));
    play_and_stop(Board::adlib); // the AdLib's stop leaves the MPU-401 alone
    EXPECT_EQ(hook.stops.size(), 1u);
    play_and_stop(Board::roland);
    ASSERT_EQ(hook.stops.size(), 2u);
    // This covers the AdLib's stop too: a reset written there would have left `resets` one longer
    // than `stops`.
    EXPECT_EQ(hook.stops, hook.resets);
}

TEST(Player, ASecondPlayerIsRefusedWhileOneLives) {
    {
        Player first(quiet());
        // The refusal comes from the constructor, and once `first` is destroyed at the end of this
        // block a new player is accepted again.
        EXPECT_THROW(Player second(quiet()), player::PlayerInUse);
    }
    EXPECT_NO_THROW(Player again(quiet()));
}

struct BadSetting {
    const char* name;
    void (*change)(PlayerSettings&);
};

class BadSettings : public ::testing::TestWithParam<BadSetting> {};

TEST_P(BadSettings, AreRefusedAtConstructionWithOneLine) {
    // Each case starts from settings that are accepted elsewhere and makes its one change, so the
    // refusal is due to that change.
    PlayerSettings s = quiet();
    GetParam().change(s);
    // Written out instead of EXPECT_THROW because the message is checked as well: it must have
    // text and fit on one line.
    try {
        Player p(s);
        FAIL() << "accepted";
    } catch (const player::SettingsError& e) {
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Player, BadSettings,
    ::testing::Values(
        BadSetting{"RateBelowTheRange", [](PlayerSettings& s) { s.rate_hz = 7999; }},
        BadSetting{"RateAboveTheRange", [](PlayerSettings& s) { s.rate_hz = 192001; }},
        BadSetting{"UnknownChipCore", [](PlayerSettings& s) { s.emulator = "ymf262"; }},
        BadSetting{"NegativeGain", [](PlayerSettings& s) { s.gain = -0.5; }},
        BadSetting{"GainNotANumber",
                   [](PlayerSettings& s) { s.gain = std::numeric_limits<double>::quiet_NaN(); }},
        BadSetting{"EmptySoundfontPath", [](PlayerSettings& s) { s.soundfont_path.clear(); }},
        BadSetting{"EmptySongPath", [](PlayerSettings& s) { s.song = std::filesystem::path(); }},
        BadSetting{"EmptyEffectPath", [](PlayerSettings& s) { s.fx = std::filesystem::path(); }},
        BadSetting{"AdLibSoundWithoutChipCores",
                   [](PlayerSettings& s) {
                       // quiet() leaves this sound off, and a player without sound needs no parts,
                       // so the missing part would not be refused unless the sound is switched on
                       // here.
                       s.adlib_sound = true;
                       s.parts.opl_cores = nullptr;
                   }},
        BadSetting{"AdLibSoundWithoutAResampler",
                   [](PlayerSettings& s) {
                       s.adlib_sound = true;
                       s.parts.resamplers = nullptr;
                   }}),
    rig::FieldName{});

TEST(Player, GainScalesEveryPulledSample) {
    std::vector<float> at[2];
    // 0.25 is a power of two, so scaling a float by it is exact at ordinary sample levels and the
    // check below can ask for equality rather than nearness.
    const double gains[2] = {1.0, 0.25};
    for (int k = 0; k < 2; ++k) {
        PlayerSettings s = quiet(file_bytes(DEMO_SONG));
        s.adlib_sound = true;
        s.pull = true;
        s.gain = gains[k];
        Player p(s);
        ASSERT_EQ(p.load_files(Board::adlib), Status::ok);
        ASSERT_EQ(p.do_music(1), Status::ok);
        at[k].resize(2 * 48000);
        ASSERT_EQ(p.render(at[k].data(), 48000), 48000u);
    }
    // Guards against two silent runs, for which the scaled comparison would hold at any gain.
    ASSERT_GT(audio_test::rms(at[0], 0, at[0].size()), 0.005);
    for (size_t i = 0; i < at[0].size(); ++i) ASSERT_EQ(at[1][i], at[0][i] * 0.25F) << i;
}

TEST(Player, ASynthesiserThatCannotBeSetUpLeavesTheRolandSilentAndSaysWhy) {
    rig::TempDir dir;
    Messages messages;
    PlayerSettings s = quiet();
    s.roland_sound = true;
    s.soundfont_path = dir.missing("gm.sf2");
    s.report = &messages;
    {
        Player p(s);
        EXPECT_FALSE(p.roland_sounds());
        ASSERT_EQ(messages.silent.size(), 1u);
        EXPECT_NE(messages.silent[0].find("gm.sf2"), std::string::npos) << messages.silent[0];
        EXPECT_EQ(messages.stages[0], player::SynthStage::setup);
        // The Roland still plays, silently.
        EXPECT_EQ(p.load_files(Board::roland), Status::ok);
        EXPECT_EQ(p.do_music(1), Status::ok);
    }
    // The same missing soundfont is now an error and not a silent Roland. The first player is gone
    // by here; were it alive, the constructor would throw PlayerInUse instead.
    s.synth_required = true;
    EXPECT_THROW(Player required(s), player::SoundError);
}

TEST(Player, TheSongsDosNameOpensWhatTheSettingsGive) {
    rig::TempDir dir;
    Messages messages;
    PlayerSettings s = quiet();
    s.song = std::filesystem::path(dir.missing("song.mid"));
    // With no effect file in the settings, the list checked below must hold the song's DOS name
    // and nothing else.
    s.fx.reset();
    s.report = &messages;
    Player p(s);
    EXPECT_EQ(p.load_files(Board::adlib), Status::ok);
    // The load still answers ok. The failure reaches the host through the report, under the
    // driver's own DOS name and not the path from the settings.
    EXPECT_EQ(messages.failed, (std::vector<std::string>{SONGNAMES[0]}));
}

TEST(Player, ThePullBufferEndsInSilenceAfterTheChainIsFinished) {
    PlayerSettings s = quiet(file_bytes(DEMO_SONG));
    s.adlib_sound = true;
    s.pull = true;
    Player p(s);
    ASSERT_EQ(p.load_files(Board::adlib), Status::ok);
    ASSERT_EQ(p.do_music(1), Status::ok);
    std::vector<float> block(2 * 100, 1.0F);
    EXPECT_EQ(p.render(block.data(), 100), 100u);
    p.finish();
    // Filled with ones again so that the silence checked below must have been written by render(),
    // which returns 0 frames but still clears the whole block.
    std::fill(block.begin(), block.end(), 1.0F);
    EXPECT_EQ(p.render(block.data(), 100), 0u);
    EXPECT_EQ(audio_test::peak(block, 0, block.size()), 0.0);
}

} // namespace

namespace {

// The page's seek and the program's --start: after run_up_to, pulled audio
// goes on with the uninterrupted run's frames from the start point, the
// frames before the call (the driver loading the song) as they were.
class RunUp : public ::testing::TestWithParam<Board> {};

TEST_P(RunUp, PulledAfterARunUpTheFramesAreTheUninterruptedRunsFromTheStartPoint) {
    constexpr uint64_t RATE = 48000;
    constexpr uint64_t START = 3 * RATE + 123; // frames after the music's start
    constexpr uint64_t AFTER = RATE;
    const auto settings = [] {
        PlayerSettings s;
        s.song = file_bytes(DEMO_SONG);
        s.pull = true;
        s.parts = player::native_sound_parts();
        return s;
    };
    // In frames this is 144123 + 48000 + 48000 = 240123. The last second is room for the frames
    // from before the music's start, which shift what is compared further along.
    std::vector<float> whole(2 * (START + AFTER + RATE));
    pc::Clock started = 0;
    {
        Player p(settings());
        ASSERT_EQ(p.load_files(GetParam()), Status::ok);
        ASSERT_EQ(p.do_music(1), Status::ok);
        // Taken before render(), which runs the machine on and so moves the clock.
        started = p.now();
        ASSERT_EQ(p.render(whole.data(), whole.size() / 2), whole.size() / 2);
    }
    std::vector<float> from(2 * AFTER);
    uint64_t before = 0;
    uint64_t skipped = 0;
    {
        Player p(settings());
        ASSERT_EQ(p.load_files(GetParam()), Status::ok);
        ASSERT_EQ(p.do_music(1), Status::ok);
        // Both players must reach the music's start on the same clock, or the frame positions of
        // the two runs would not line up.
        ASSERT_EQ(p.now(), started);
        const pc::Clock start = started + pc::clocks_from_units(START, RATE);
        p.run_up_to(start);
        EXPECT_EQ(p.now(), start);
        before = pc::units_from_clocks(started, RATE);
        skipped = p.run_up_frames();
        // The difference of two converted clocks and not START itself, since each conversion gives
        // whole frames and the result may differ from START by one.
        EXPECT_EQ(skipped, pc::units_from_clocks(start, RATE) - before);
        // In uneven blocks, as a page's worklet might pull them.
        for (size_t at = 0; at < AFTER;) {
            // The blocks alternate: 128 frames at 0, 1000 at 128, then 128 again at 1128, which 3
            // divides. The last is cut to what is left, 496 frames at 47504.
            const size_t n = std::min<size_t>(AFTER - at, at % 3 == 0 ? 128 : 1000);
            ASSERT_EQ(p.render(from.data() + 2 * at, n), n);
            at += n;
        }
        EXPECT_LE(p.lead_frames(), p.max_lead_frames());
    }
    // Otherwise the pulled second would end before the music's start, and no frame from after the
    // run-up would be compared.
    ASSERT_LT(before, AFTER);
    for (size_t i = 0; i < 2 * AFTER; ++i) {
        // Frames before the music's start sit at the same place in both runs; later ones lie
        // `skipped` frames further on in the whole run. The factor 2 turns frames into samples.
        const size_t whole_at = i < 2 * before ? i : i + 2 * skipped;
        ASSERT_EQ(from[i], whole[whole_at]) << "frame " << i / 2;
    }
    // Measured from the start point on, so the quiet frames of the load do not count and the match
    // above is not one of silences.
    EXPECT_GT(audio_test::rms(from, 2 * before, from.size()), 0.001);
}

INSTANTIATE_TEST_SUITE_P(Boards, RunUp, ::testing::Values(Board::adlib, Board::roland),
                         [](const ::testing::TestParamInfo<Board>& param) {
                             return std::string(param.param == Board::adlib ? "AdLib" : "Roland");
                         });

} // namespace
