// One run for every host: the console program's offline run
// (run/program_run.h) made with the web page's parts (libadplug's chip core,
// no resampler at the chip's own rate, the silent synthesiser of
// run/silent_synth.h, the song in memory) and with the program's (Debian's
// parts, the song from its path) gives the same captures: the driver runs
// the same ticks and bytes whichever parts make the sound.
#include "run/program_run.h"

#include "backends/adplug.h"
#include "backends/native_parts.h"
#include "outputs/midi/synth.h"
#include "outputs/opl/opl_core.h"
#include "platform/clock.h"
#include "player/player.h"
#include "run/run_outputs.h"
#include "run/silent_synth.h"
#include "tests/support/audio_test_util.h"
#include "tests/support/param_names.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The macro must expand to a string literal, since the path is joined to it by the compiler.
constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";

// Reads the file whole and unchanged. A file that cannot be opened gives an empty vector and no
// error, so two missing captures would compare equal; the size check in OneRun guards the board's
// own capture against that.
std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The run's mixed sound, kept in memory.
class MemoryRender final : public player::RunOutput {
public:
    void attach(player::Player& player) override { player.audio_out().add(sink); }
    void finish(pc::Clock) override {}
    bool takes_audio() const override { return true; }
    // Runs at the same rate as run_with sets in the player's settings. The test reads the sound
    // straight from here, so finish has nothing to do.
    audio_test::MemorySink sink{outputs::OPL_NATIVE_RATE_HZ};
};

// What one run leaves behind, copied out so that it outlives the player and its outputs. Without a
// render, frames and samples keep their empty defaults.
struct Made {
    std::vector<uint8_t> vgm;
    std::vector<uint8_t> mid;
    size_t frames = 0; // of the render
    std::vector<float> samples;
    pc::Clock tail = 0;
};

enum class Parts { page, program };

// How long a run lasts and what it makes. An unset seconds_ms or passes sets no limit of that
// kind; each row below sets at least one of them.
struct RunCase {
    const char* name;
    char board;
    std::optional<uint64_t> seconds_ms;
    std::optional<uint32_t> passes;
    uint64_t fade_ms;
    uint64_t tail_ms;
    bool render;
};

// Makes one whole run with the chosen parts and returns its captures. Apart from the parts, the
// form in which the song is handed over and the capture file names, both runs get the same
// settings, so a difference in the result comes from one of these.
Made run_with(Parts parts, const RunCase& c, const rig::TempDir& dir) {
    player::PlayerSettings s;
    s.rate_hz = outputs::OPL_NATIVE_RATE_HZ;
    if (parts == Parts::page) {
        s.song = file_bytes(DEMO_SONG);
        // Empty on both sides, so it cannot make the two runs differ.
        s.fx = std::vector<uint8_t>{};
        s.parts.opl_cores = outputs::make_opl_core;
        s.parts.synths = player::silent_synths();
    } else {
        s.song = std::filesystem::path(DEMO_SONG);
        s.fx = std::vector<uint8_t>{};
        s.parts = player::native_sound_parts();
    }
    player::RunRequest request;
    request.board_key = static_cast<uint16_t>(c.board);
    if (c.seconds_ms) request.seconds = pc::clocks_from_ms(*c.seconds_ms);
    request.passes = c.passes;
    request.fade = pc::clocks_from_ms(c.fade_ms);
    request.tail = pc::clocks_from_ms(c.tail_ms);
    // Built from the settings and the request ahead of the player, and passed on to ProgramRun
    // below.
    player::RunEnd end(s, request);
    // A case that only captures runs with both boards' sound turned off.
    s.adlib_sound = s.roland_sound = c.render;
    player::Player player(s);

    // Both runs write into the same directory, so the tag keeps their files apart.
    const std::string tag = parts == Parts::page ? "page" : "program";
    const std::filesystem::path vgm = dir.path() / (tag + ".vgm");
    const std::filesystem::path mid = dir.path() / (tag + ".mid");
    player::RunOutputs outputs;
    MemoryRender* render = nullptr;
    if (c.render) {
        auto piece = std::make_unique<MemoryRender>();
        // The pointer is taken before the move gives the piece to outputs. It stays valid while
        // outputs lives, which is until this function returns.
        render = piece.get();
        outputs.push_back(std::move(piece));
    }
    outputs.push_back(std::make_unique<player::VgmOutput>(vgm, DEMO_SONG, c.passes));
    outputs.push_back(std::make_unique<player::MidiCaptureOutput>(mid, false));
    // Each piece is attached before the run starts, so that it misses nothing from the beginning.
    for (const auto& output : outputs) output->attach(player);
    player::ProgramRun run(player, request, end);
    const player::Played played = run.play(nullptr, nullptr, outputs);
    EXPECT_FALSE(played.end.halted);
    // Must come before the files are read back: a capture is complete under its own name only once
    // it is finished. The failing run at the end of this file never gets here, and its names keep
    // their old bytes.
    player::finish_outputs(player, outputs);

    Made made;
    made.vgm = file_bytes(vgm);
    made.mid = file_bytes(mid);
    made.tail = played.tail;
    if (render != nullptr) {
        made.frames = render->sink.frames();
        made.samples = render->sink.samples;
    }
    return made;
}

class OneRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(OneRun, ThePagesPartsAndTheProgramsMakeTheSameCaptures) {
    const RunCase& c = GetParam();
    // Only a rendered Roland run needs the soundfont, for the program's synthesiser. The Roland
    // rows that capture alone still run without it.
    if (c.board == 'r' && c.render && !std::filesystem::exists(outputs::DEFAULT_SOUNDFONT_PATH))
        GTEST_SKIP() << "no soundfont at " << outputs::DEFAULT_SOUNDFONT_PATH
                     << " (Debian's fluid-soundfont-gm)";
    const rig::TempDir dir;
    const Made page = run_with(Parts::page, c, dir);
    const Made program = run_with(Parts::program, c, dir);
    // The board's own capture holds the music.
    ASSERT_GT(c.board == 'a' ? page.vgm.size() : page.mid.size(), 400U);
    // Both captures are compared byte for byte on either board, so the one belonging to the board
    // not chosen has to match too.
    EXPECT_EQ(page.vgm, program.vgm);
    EXPECT_EQ(page.mid, program.mid);
    // Without a render there are no frames or samples to compare. For a rendered Roland run the
    // comparison also ends with the captures, since the page's synthesiser is silent and the
    // program's is not.
    if (!c.render) return;
    if (c.board == 'a') {
        // The Roland is silent on both: the same chip core, the same sound,
        // and a tail that ends on the same frame.
        EXPECT_EQ(page.tail, program.tail);
        EXPECT_EQ(page.frames, program.frames);
        // The samples must be equal exactly, with no tolerance.
        EXPECT_TRUE(page.samples == program.samples);
    }
}

// Times are in milliseconds, in the order seconds, passes, fade, tail. The last row sets both
// limits, 5 s and three passes, so the run ends by whichever is reached first.
INSTANTIATE_TEST_SUITE_P(
    Run, OneRun,
    ::testing::Values(
        RunCase{"AdLibForTenSecondsWithItsTail", 'a', 10'000, std::nullopt, 0, 3'000, true},
        RunCase{"AdLibByTwoPassesFadedOut", 'a', std::nullopt, 2, 2'000, 1'000, true},
        RunCase{"AdLibCapturesAloneByOnePass", 'a', std::nullopt, 1, 0, 0, false},
        RunCase{"RolandForEightSecondsRendered", 'r', 8'000, std::nullopt, 0, 0, true},
        RunCase{"RolandCapturesAloneByOnePass", 'r', std::nullopt, 1, 0, 0, false},
        RunCase{"RolandByPassesOrSecondsWhicheverComesFirst", 'r', 5'000, 3, 1'000, 0, false}),
    rig::FieldName{});

// A piece that fails the run once virtual time passes `at`, as a file
// output whose write has failed stops the program's run.
class FailingOutput final : public player::RunOutput, private pc::IdleObserver {
public:
    explicit FailingOutput(pc::Clock at) : at_(at) {}
    // Registers the piece itself for idle calls; the observer base is private, so this conversion
    // works only inside the class.
    void attach(player::Player& player) override { player.machine().add_idle_observer(*this); }
    void finish(pc::Clock) override {}

private:
    void on_idle(pc::Clock now) override {
        // Tests for at or after, since virtual time may step over the exact clock. The exception
        // leaves through ProgramRun::play.
        if (now >= at_) throw std::runtime_error("the output has failed");
    }
    pc::Clock at_;
};

TEST(OneRunEnd, ARunThatEndsByAnErrorLeavesTheCapturesNamesAsTheyWere) {
    const rig::TempDir dir;
    player::PlayerSettings s;
    s.rate_hz = outputs::OPL_NATIVE_RATE_HZ;
    s.song = file_bytes(DEMO_SONG);
    s.fx = std::vector<uint8_t>{};
    s.parts.opl_cores = outputs::make_opl_core;
    s.parts.synths = player::silent_synths();
    player::RunRequest request;
    request.board_key = 'a';
    request.seconds = pc::clocks_from_ms(10'000);
    player::RunEnd end(s, request);
    player::Player player(s);
    const std::vector<uint8_t> before = {'o', 'l', 'd'};
    // Files with known contents already stand under both capture names, so a capture that wrote
    // straight to its name would show.
    const std::filesystem::path vgm = dir.write("run.vgm", before);
    const std::filesystem::path mid = dir.write("run.mid", before);
    player::RunOutputs outputs;
    outputs.push_back(std::make_unique<player::VgmOutput>(vgm, DEMO_SONG, std::nullopt));
    outputs.push_back(std::make_unique<player::MidiCaptureOutput>(mid, false));
    // Fails at 2 s of the 10 s asked for, when the captures are already under way.
    outputs.push_back(std::make_unique<FailingOutput>(pc::clocks_from_ms(2'000)));
    for (const auto& output : outputs) output->attach(player);
    player::ProgramRun run(player, request, end);
    EXPECT_THROW(run.play(nullptr, nullptr, outputs), std::runtime_error);
    EXPECT_EQ(file_bytes(vgm), before);
    EXPECT_EQ(file_bytes(mid), before);
    // Two entries, the old run.vgm and run.mid. They are counted while the outputs still exist, so
    // the clearing up cannot be left to their destructors.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              2)
        << "no temporary is left";
}

} // namespace
