// Signals and standard output as the program meets them: a signal at any
// moment of a run, ignored signals, the terminal through stops and signals,
// and standard output that cannot be written.
#include "program.h"

#include "tests/support/audio_analysis.h"
#include "tests/support/param_names.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

using rig::TempDir;
using namespace std::chrono_literals;

// The 15-byte track: program change, a note on MIDI channel 2 (which the
// AdLib's song 1 and the LAPC-I both play), its Note Off 96 ticks later, End
// of Track.
const std::vector<uint8_t> kShortSong = {'M',  'T',  'h',  'd',  0,    0,    0,    6,    0,    0,
                                         0,    1,    0,    0x60, 'M',  'T',  'r',  'k',  0,    0,
                                         0,    15,   0x00, 0xC1, 0x05, 0x00, 0x91, 0x3C, 0x64, 0x60,
                                         0x81, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};

// A whole port log: lines of "<clock> <port> <value>", the last one ended.
void expect_whole_port_log(const std::filesystem::path& path) {
    const std::string log = test_program::read_file(path);
    ASSERT_FALSE(log.empty()) << path;
    EXPECT_EQ(log.back(), '\n');
}

// A render that decodes to its end and holds sound: the driver's setup
// costs virtual time, so even a run stopped at once has some.
void expect_whole_render(const std::filesystem::path& path) {
    try {
        EXPECT_GT(audio::read_first_channel(path).samples.size(), 0u) << path;
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what();
    }
}

// ---- a signal at any moment of a run -----------------------------------------------------

struct EarlySignalCase {
    int signo;
    bool live;          // live sound (SDL's dummy card), or offline
    const char* render; // the render file's name, its type
    int delay_ms;       // after the program's exec
};

class SignalAsTheRunStarts : public ::testing::TestWithParam<EarlySignalCase> {};

// Whenever the signal comes, the status is 128 + signal; a signal before the
// program's handlers (it is killed) finds no output made yet, and one after
// them stops the run with every output whole. No library's handler takes it.
TEST_P(SignalAsTheRunStarts, GivesItsStatusAndLeavesNoOutputHalfWritten) {
    const EarlySignalCase c = GetParam();
    TempDir dir;
    const auto song = dir.write("song.mid", kShortSong);
    const auto render = dir.path() / c.render;
    const auto ports = dir.path() / "ports.log";
    const auto chip = dir.path() / "chip.vgm";
    // Far longer than any host could run it offline, or a test would wait
    // live: only the signal ends it.
    std::vector<std::string> args = {
        "--song",     song,           "--board",       "adlib",       "--render", render.string(),
        "--port-log", ports.string(), "--capture-opl", chip.string(), "--seconds"};
    args.push_back(c.live ? "50" : "10000000");
    if (!c.live) args.push_back("--offline");
    const auto r = test_program::run_signalled(args, dir.path(), c.signo,
                                               std::chrono::milliseconds(c.delay_ms));
    EXPECT_EQ(r.exit_status, 128 + c.signo) << r.err;
    if (r.killed_by != 0) {
        EXPECT_EQ(r.killed_by, c.signo);
        for (const auto& file : {render, ports, chip})
            EXPECT_FALSE(std::filesystem::exists(file)) << file << " made before the handlers";
        return;
    }
    EXPECT_EQ(r.err, "");
    expect_whole_render(render);
    expect_whole_port_log(ports);
    EXPECT_NO_THROW(vgm::read(chip));
}

std::vector<EarlySignalCase> early_signal_cases() {
    std::vector<EarlySignalCase> cases;
    const std::pair<int, const char*> offline[] = {
        {SIGINT, "out.wav"}, {SIGTERM, "out.flac"}, {SIGHUP, "out.flac"}};
    for (const auto& [signo, render] : offline) {
        for (int delay_ms : {0, 3, 6, 9, 12, 16, 20, 27, 40, 64})
            cases.push_back({signo, false, render, delay_ms});
    }
    // Live, the sound card's library starts within the first quarter second.
    for (int signo : {SIGINT, SIGTERM}) {
        for (int delay_ms : {10, 30, 60, 100, 150, 250})
            cases.push_back({signo, true, "out.wav", delay_ms});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAsTheRunStarts, ::testing::ValuesIn(early_signal_cases()),
                         [](const ::testing::TestParamInfo<EarlySignalCase>& p) {
                             return std::string(sigabbrev_np(p.param.signo)) +
                                    (p.param.live ? "Live" : "Offline") + "After" +
                                    std::to_string(p.param.delay_ms) + "ms";
                         });

// ---- signals that came ignored -------------------------------------------------------------

struct IgnoredCase {
    const char* name;
    int signo;
    bool ignored;
    int exit_status;
};

class IgnoredSignal : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredSignal, StaysIgnoredAndTheMusicPlaysToItsEnd) {
    const IgnoredCase c = GetParam();
    TempDir dir;
    const auto song = dir.write("song.mid", kShortSong);
    std::vector<int> ignored;
    if (c.ignored) ignored.push_back(c.signo);
    // Live: a second of music, then the stop key of --seconds.
    test_program::Running program(
        {"--song", song, "--board", "adlib", "--seconds", "1", "--tail", "0"}, ignored);
    ASSERT_TRUE(program.read_until("RESELECT"));
    program.signal(c.signo);
    EXPECT_EQ(program.wait(), c.exit_status) << program.err();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, IgnoredSignal,
    ::testing::Values(IgnoredCase{"HangupUnderNohup", SIGHUP, true, 0},
                      IgnoredCase{"InterruptInABackgroundJob", SIGINT, true, 0},
                      IgnoredCase{"HangupNotIgnoredStops", SIGHUP, false, 128 + SIGHUP}),
    rig::FieldName{});

// ---- the terminal ------------------------------------------------------------------------------

struct TerminalSignalCase {
    int signo;
    bool stops_cleanly; // exits 128 + signal; otherwise killed by it (a core)
};

class SignalOnTheTerminal : public ::testing::TestWithParam<TerminalSignalCase> {};

TEST_P(SignalOnTheTerminal, PutsTheTerminalBackAsItWas) {
    const TerminalSignalCase c = GetParam();
    TempDir dir;
    const auto song = dir.write("vorlek.mid", kShortSong);
    test_program::OnTerminal program({"--song", song});
    const termios before = program.mode();
    ASSERT_TRUE(program.read_until("R/A"));
    ASSERT_TRUE(program.wait_raw());
    program.type("a");
    ASSERT_TRUE(program.read_until("RESELECT"));
    program.signal(c.signo);
    const int status = program.wait();
    if (c.stops_cleanly) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signo) << status;
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
    }
    const termios after = program.mode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalOnTheTerminal,
                         ::testing::Values(TerminalSignalCase{SIGINT, true},
                                           TerminalSignalCase{SIGTERM, true},
                                           TerminalSignalCase{SIGHUP, true},
                                           TerminalSignalCase{SIGQUIT, false}),
                         [](const ::testing::TestParamInfo<TerminalSignalCase>& p) {
                             return std::string(sigabbrev_np(p.param.signo));
                         });

// The first Ctrl-C stops the music and the sound rings out, the status line
// saying so; a second one ends the program at once, and the line is gone.
TEST(SignalOnTheTerminal, ASecondSignalWhileTheSoundRingsOutErasesTheStatusLineAndEndsAtOnce) {
    const std::string demo_song = std::string(KESTRAVON_SOURCE_DIR) + "/songs/vorlek.mid";
    test_program::OnTerminal program({"--song", demo_song, "--board", "adlib", "--tail", "60"});
    ASSERT_TRUE(program.read_until("AdLib  0:00  pass 1"));
    program.signal(SIGINT);
    ASSERT_TRUE(program.read_until("AdLib  stopping"));
    program.signal(SIGINT);
    const int status = program.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
    const std::string& screen = program.screen();
    EXPECT_TRUE(screen.ends_with("AdLib  stopping\033[K\r\033[K")) << screen;
}

// Ctrl-Z for two seconds a second into a run of three: after fg the music
// goes on where it stopped, so the run takes the three seconds and the two
// (the stopped time was caught up at once, and the run took three). With
// the steady clock as the run's clock (no sound card), the MIDI port's too.
// Only a lower bound on the wall time: a loaded machine makes it longer.
TEST(StopAndContinue, AfterFgTheMusicGoesOnWhereItStopped) {
    TempDir dir;
    const auto song = dir.write("vorlek.mid", kShortSong);
    const auto started = std::chrono::steady_clock::now();
    test_program::OnTerminal program({"--song", song, "--board", "adlib", "--seconds", "3"},
                                     {{"SDL_AUDIODRIVER", "no-such-driver"}});
    ASSERT_TRUE(program.read_until("RESELECT"));
    ASSERT_TRUE(program.wait_raw());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    program.type("\x1a");
    ASSERT_TRUE(program.wait_stopped());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    program.signal(SIGCONT);
    const int status = program.wait();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::printf("a run of 3 s stopped for 2 s took %.2f s\n", took);
    EXPECT_GE(took, 4.8);
}

TEST(StopAndContinue, CtrlZGivesTheShellItsTerminalAndFgTakesSingleKeysAgain) {
    TempDir dir;
    const auto song = dir.write("vorlek.mid", kShortSong);
    test_program::OnTerminal program({"--song", song});
    ASSERT_TRUE(program.read_until("R/A"));
    ASSERT_TRUE(program.wait_raw());
    program.type("a");
    ASSERT_TRUE(program.read_until("RESELECT"));
    // Twice: the second Ctrl-Z must work as the first.
    for (int round = 0; round < 2; ++round) {
        program.type("\x1a"); // Ctrl-Z: SIGTSTP to the job
        ASSERT_TRUE(program.wait_stopped()) << "round " << round;
        EXPECT_TRUE(program.cooked()) << "round " << round;
        program.signal(SIGCONT); // fg
        ASSERT_TRUE(program.wait_raw()) << "round " << round;
    }
    program.type("1"); // read as a single key: the music stops
    const int status = program.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(program.cooked());
}

// ---- standard output that cannot be written --------------------------------------------------

struct StdoutCase {
    const char* name;
    test_program::Output output;
    const char* message;
};

const StdoutCase kStdoutCases[] = {
    {"PipeWithoutReader", test_program::Output::reader_gone,
     "kestravon: cannot write standard output: Broken pipe\n"},
    {"FullDevice", test_program::Output::full,
     "kestravon: cannot write standard output: No space left on device\n"},
};

class UnwritableStdout : public ::testing::TestWithParam<StdoutCase> {};

TEST_P(UnwritableStdout, StopsTheRunWithStatus1AndEveryOutputWhole) {
    const StdoutCase c = GetParam();
    TempDir dir;
    const auto song = dir.write("song.mid", kShortSong);
    const auto render = dir.path() / "out.flac";
    const auto ports = dir.path() / "ports.log";
    const auto r = test_program::run_with_output(c.output,
                                                 {"--song", song, "--board", "adlib", "--seconds",
                                                  "10000000", "--offline", "--render",
                                                  render.string(), "--port-log", ports.string()},
                                                 dir.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.message);
    expect_whole_render(render);
    expect_whole_port_log(ports);
}

TEST_P(UnwritableStdout, FailsTheHelpAndTheVersionWithStatus1) {
    const StdoutCase c = GetParam();
    TempDir dir;
    for (const char* option : {"--help", "--version"}) {
        const auto r = test_program::run_with_output(c.output, {option}, dir.path());
        EXPECT_EQ(r.exit_status, 1) << option;
        EXPECT_EQ(r.err, c.message) << option;
    }
}

INSTANTIATE_TEST_SUITE_P(Stdout, UnwritableStdout, ::testing::ValuesIn(kStdoutCases),
                         rig::FieldName{});

TEST(UnwritableStdout, AReaderGoneWhilePlayingStopsTheMusicCleanly) {
    TempDir dir;
    const auto song = dir.write("vorlek.mid", kShortSong);
    const auto log = dir.path() / "ports.log";
    test_program::Running program({"--song", song, "--port-log", log.string()});
    ASSERT_TRUE(program.read_until("R/A"));
    program.close_output();
    program.type("r"); // the Roland's messages meet the pipe without a reader
    EXPECT_EQ(program.wait(), 1);
    EXPECT_EQ(program.err(), "kestravon: cannot write standard output: Broken pipe\n");
    const std::string ports = test_program::read_file(log);
    // The stop went out whole: the reset command is the last write but for
    // the ends of interrupt of the ticks that pass while the sound dies away.
    std::istringstream lines(ports);
    std::string last_write;
    for (std::string line; std::getline(lines, line);) {
        const std::string write = line.substr(line.find(' ') + 1);
        if (write != "20 20") last_write = write;
    }
    EXPECT_EQ(last_write, "331 ff");
}

} // namespace
