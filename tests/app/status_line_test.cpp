// The status line: its texts, and whole runs of the program with standard
// error on a terminal, on a pipe and with --quiet.
#include "app/status_line.h"

#include "live_program.h"
#include "program.h"

#include "tests/support/param_names.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";
const std::string ERASE = "\r\033[K";

struct ClockCase {
    uint64_t ms;
    const char* text;
};

class ClockText : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockText, ShowsWholeSecondsAsMinutesAndSecondsAndHoursPastAnHour) {
    EXPECT_EQ(app::clock_text(GetParam().ms), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(StatusLine, ClockText,
                         ::testing::Values(ClockCase{0, "0:00"}, ClockCase{999, "0:00"},
                                           ClockCase{61'500, "1:01"}, ClockCase{3'599'999, "59:59"},
                                           ClockCase{3'723'000, "1:02:03"}),
                         [](const auto& p) { return "At" + std::to_string(p.param.ms) + "Ms"; });

TEST(StatusLine, ALiveLineNamesTheBoardTheTimeThePassAndTheNotes) {
    EXPECT_EQ(app::live_text({player::Board::adlib, 83'000, 2, 5}), "AdLib  1:23  pass 2  5 notes");
    EXPECT_EQ(app::live_text({player::Board::roland, 4'000, 1, 1}),
              "Roland LAPC-I  0:04  pass 1  1 note");
    EXPECT_EQ(app::live_text({player::Board::adlib, 0, 1, 0}), "AdLib  0:00  pass 1  0 notes");
}

TEST(StatusLine, AnOfflineLineShowsTheShareTheSpeedAndTheTimeLeftWhenKnown) {
    app::ProgressFigures f;
    f.played_ms = 25'000;
    f.share = 0.425;
    f.speed = 350.4;
    f.left_ms = 1'200;
    EXPECT_EQ(app::progress_text(f), "AdLib  0:25  42%  350x real time  0:01 left");
    f.speed = 4.25;
    EXPECT_EQ(app::progress_text(f), "AdLib  0:25  42%  4.2x real time  0:01 left");
    // The length of a run by passes is known once the first pass has ended.
    app::ProgressFigures by_passes;
    by_passes.board = player::Board::roland;
    by_passes.played_ms = 5'000;
    by_passes.speed = 90;
    EXPECT_EQ(app::progress_text(by_passes), "Roland LAPC-I  0:05  pass 1  90x real time");
    // Before the first look at the speed.
    app::ProgressFigures first;
    first.share = 0;
    EXPECT_EQ(app::progress_text(first), "AdLib  0:00  0%");
}

// The lines drawn on a terminal: each "\r<text>\033[K"; the erasures apart.
struct Screen {
    std::vector<std::string> lines;    // the figures' lines
    std::vector<std::string> stopping; // the lines that say the sound rings out
    bool ends_erased = false;
};

Screen read_screen(const std::string& terminal) {
    Screen s;
    size_t from = 0;
    for (size_t end; (end = terminal.find("\033[K", from)) != std::string::npos; from = end + 3) {
        // The line starts at the last "\r" before it (the console's own
        // lines end in "\r\n").
        const size_t at = terminal.rfind('\r', end);
        if (at == std::string::npos || at < from) continue;
        const std::string text = terminal.substr(at + 1, end - at - 1);
        if (text.ends_with("  stopping"))
            s.stopping.push_back(text);
        else if (!text.empty())
            s.lines.push_back(text);
    }
    s.ends_erased = terminal.ends_with(ERASE);
    return s;
}

struct LiveCase {
    const char* name;
    const char* board;
    const char* shown; // every line begins so
};

class LiveStatusLine : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveStatusLine, IsRedrawnOnATerminalAtMostTenTimesASecondAndErasedAtTheEnd) {
    const auto r = live_program::run_on_terminal(
        {"--song", DEMO_SONG, "--board", GetParam().board, "--seconds", "1.5"});
    ASSERT_EQ(r.exit_status, 0) << r.terminal;
    const Screen screen = read_screen(r.terminal);
    ASSERT_FALSE(screen.lines.empty()) << r.terminal;
    for (const std::string& line : screen.lines) {
        EXPECT_EQ(line.rfind(GetParam().shown, 0), 0u) << line;
        EXPECT_NE(line.find("  pass 1  "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(" notes") || line.ends_with(" note")) << line;
    }
    // The time played goes from 0:00 to 0:01.
    EXPECT_NE(screen.lines.front().find("  0:00  "), std::string::npos) << screen.lines.front();
    EXPECT_NE(screen.lines.back().find("  0:01  "), std::string::npos) << screen.lines.back();
    // Some notes sound at some point of the demo song.
    EXPECT_TRUE(std::any_of(screen.lines.begin(), screen.lines.end(), [](const std::string& l) {
        return l.find("  0 notes") == std::string::npos;
    }));
    EXPECT_LE(static_cast<double>(screen.lines.size()), 10 * r.wall_s + 1) << r.wall_s;
    // While the sound rings out after the stop, the line says so, last.
    EXPECT_EQ(
        screen.stopping,
        std::vector<std::string>{
            std::string(GetParam().shown).substr(0, std::string(GetParam().shown).find("  ")) +
            "  stopping"});
    EXPECT_TRUE(r.terminal.rfind("  stopping") > r.terminal.rfind(screen.lines.back()));
    // Nothing else on the terminal, and the line gone at the end.
    EXPECT_TRUE(screen.ends_erased) << r.terminal;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Program, LiveStatusLine,
                         ::testing::Values(LiveCase{"AdLib", "adlib", "AdLib  0:0"},
                                           LiveCase{"Roland", "roland", "Roland LAPC-I  0:0"}),
                         rig::FieldName{});

TEST(StatusLineProgram, AnOfflineRunShowsItsShareItsSpeedAndTheTimeLeft) {
    rig::TempDir dir;
    const auto r =
        live_program::run_on_terminal({"--song", DEMO_SONG, "--board", "adlib", "--seconds", "120",
                                       "--offline", "--render", (dir.path() / "run.wav").string()});
    ASSERT_EQ(r.exit_status, 0) << r.terminal;
    const Screen screen = read_screen(r.terminal);
    ASSERT_FALSE(screen.lines.empty()) << "the run took " << r.wall_s << " s";
    for (const std::string& line : screen.lines) {
        EXPECT_EQ(line.rfind("AdLib  ", 0), 0u) << line;
        EXPECT_NE(line.find('%'), std::string::npos) << line;
        if (line.find("real time") != std::string::npos) {
            EXPECT_NE(line.find(" left"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(screen.ends_erased) << r.terminal;
}

TEST(StatusLineProgram, IsNotShownWhenStandardErrorIsAPipe) {
    const auto r =
        live_program::run_piped({"--song", DEMO_SONG, "--board", "adlib", "--seconds", "1"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, test_program::demo_song_adlib_warning(DEMO_SONG));
}

TEST(StatusLineProgram, IsNotShownWithQuiet) {
    const auto r = live_program::run_on_terminal(
        {"--song", DEMO_SONG, "--board", "adlib", "--seconds", "1", "--quiet"});
    ASSERT_EQ(r.exit_status, 0) << r.terminal;
    EXPECT_EQ(r.terminal, "");
}

TEST(StatusLineProgram, IsErasedBeforeAMessageOfTheRun) {
    // An effect cannot start on the AdLib: its line comes at 0.5 s, while the
    // status line is shown.
    const auto r = live_program::run_on_terminal(
        {"--song", DEMO_SONG, "--board", "adlib", "--seconds", "1", "--fx-at", "0.5:1:0"});
    ASSERT_EQ(r.exit_status, 0) << r.terminal;
    const size_t message = r.terminal.find("kestravon: effect at 0.5 s not started");
    ASSERT_NE(message, std::string::npos) << r.terminal;
    ASSERT_GE(message, ERASE.size());
    EXPECT_EQ(r.terminal.substr(message - ERASE.size(), ERASE.size()), ERASE) << r.terminal;
    EXPECT_TRUE(read_screen(r.terminal).ends_erased);
}

TEST(StatusLineProgram, IsErasedBeforeTheConsoleAsksForTheBoardAgain) {
    // Standard output on the same terminal: "2" stops the AdLib and the
    // question comes again, on a line of its own.
    live_program::Setup setup;
    setup.args = {"--song", DEMO_SONG};
    setup.stderr_on_terminal = setup.stdout_on_terminal = true;
    // The Roland plays long enough for its soundfont to load and its line to
    // show, also where the load is slow (a sanitizer build takes seconds).
    setup.keys = {{0ms, "a"}, {800ms, "2"}, {1000ms, "r"}, {8000ms, "1"}};
    const auto r = live_program::run(setup);
    ASSERT_EQ(r.exit_status, 0) << r.terminal;
    const std::string question = "select which board..R/A";
    const size_t first = r.terminal.find(question);
    const size_t again = r.terminal.find(question, first + 1);
    ASSERT_NE(again, std::string::npos) << r.terminal;
    EXPECT_EQ(r.terminal.substr(again - ERASE.size(), ERASE.size()), ERASE) << r.terminal;
    // Both boards were shown, each in its turn.
    const Screen screen = read_screen(r.terminal);
    const auto starts = [](const char* text) {
        return [text](const std::string& line) { return line.rfind(text, 0) == 0; };
    };
    const auto adlib = std::find_if(screen.lines.begin(), screen.lines.end(), starts("AdLib"));
    const auto roland =
        std::find_if(screen.lines.begin(), screen.lines.end(), starts("Roland LAPC-I"));
    EXPECT_NE(adlib, screen.lines.end()) << r.terminal;
    EXPECT_NE(roland, screen.lines.end()) << r.terminal;
    EXPECT_LT(adlib, roland);
    EXPECT_TRUE(screen.ends_erased) << r.terminal;
}

struct FitCase {
    const char* name;
    const char* text;
    size_t columns;
    const char* fitted;
};

class FitText : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitText, DropsWholeFieldsFromTheEndAndCutsOnlyTheFirst) {
    EXPECT_EQ(app::fit_text(GetParam().text, GetParam().columns), GetParam().fitted);
}

constexpr const char* OFFLINE_LINE = "AdLib  0:12  42%  350x real time  0:01 left";

INSTANTIATE_TEST_SUITE_P(
    StatusLine, FitText,
    ::testing::Values(FitCase{"Wide", OFFLINE_LINE, 79, OFFLINE_LINE},
                      FitCase{"JustFits", OFFLINE_LINE, 43, OFFLINE_LINE},
                      // At 40 columns it was cut to "... real time  0:01 le".
                      FitCase{"FortyColumns", OFFLINE_LINE, 39, "AdLib  0:12  42%  350x real time"},
                      FitCase{"Twenty", OFFLINE_LINE, 19, "AdLib  0:12  42%"},
                      FitCase{"BoardAndTime", "Roland LAPC-I  0:05  pass 1  3 notes", 20,
                              "Roland LAPC-I  0:05"},
                      FitCase{"FirstFieldCut", "Roland LAPC-I  0:05", 9, "Roland LA"}),
    rig::FieldName{});

TEST(StatusLine, ATerminalWithoutEscapeSequencesIsOneWhoseTermIsUnsetEmptyOrDumb) {
    EXPECT_TRUE(app::plain_terminal(nullptr));
    EXPECT_TRUE(app::plain_terminal(""));
    EXPECT_TRUE(app::plain_terminal("dumb"));
    EXPECT_FALSE(app::plain_terminal("xterm-256color"));
    EXPECT_FALSE(app::plain_terminal("linux"));
}

// TERM=dumb: no escape sequence at all; each line is written over the last
// with spaces, and erased with spaces.
TEST(StatusLineProgram, OnADumbTerminalIsDrawnAndErasedWithSpacesAlone) {
    live_program::Setup setup;
    setup.args = {"--song", DEMO_SONG, "--board", "adlib", "--seconds", "1.5"};
    setup.env = {{"TERM", "dumb"}};
    setup.stderr_on_terminal = true;
    const auto r = live_program::run(setup);
    ASSERT_EQ(r.exit_status, 0) << r.terminal;
    EXPECT_EQ(r.terminal.find('\033'), std::string::npos) << r.terminal;
    EXPECT_NE(r.terminal.find("\rAdLib  0:00  pass 1  "), std::string::npos) << r.terminal;
    EXPECT_NE(r.terminal.find("\rAdLib  stopping"), std::string::npos) << r.terminal;
    EXPECT_TRUE(
        r.terminal.ends_with("\r" + std::string(std::string("AdLib  stopping").size(), ' ') + "\r"))
        << r.terminal;
}

TEST(StatusLineProgram, FitsANarrowTerminal) {
    const auto r = live_program::run_on_terminal(
        {"--song", DEMO_SONG, "--board", "roland", "--seconds", "1"}, 20);
    ASSERT_EQ(r.exit_status, 0) << r.terminal;
    const Screen screen = read_screen(r.terminal);
    ASSERT_FALSE(screen.lines.empty());
    for (const std::string& line : screen.lines) {
        EXPECT_LE(line.size(), 19u) << line;
        EXPECT_FALSE(line.ends_with(' ')) << "a field cut: " << line;
    }
}

} // namespace
