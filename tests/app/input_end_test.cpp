// The program where its input cannot answer: a key wait with no key left to
// come ends the run at once, whatever standard input is (at its end, closed,
// a terminal that has gone away) and whether or not --seconds is given; and
// a song file of 64 KiB or more loads what fits and says how much.
#include "program.h"

#include "tests/support/temp_dir.h"

#include "driver/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rig::TempDir;

std::string text(const char* message) {
    const std::string s(message);
    return s.substr(0, s.find('$'));
}

const std::string NO_KEY_CAN_COME =
    "kestravon: the program waits for a key and none can come (input has ended)\n";

// delta 0, C0 05; delta 0x60, C0 06; delta 0, End of Track.
const std::vector<uint8_t> kSong = {'M',  'T',  'h',  'd',  0,    0,    0,    6,    0,    0,   0,
                                    1,    0,    0x60, 'M',  'T',  'r',  'k',  0,    0,    0,   10,
                                    0x00, 0xC0, 0x05, 0x60, 0xC0, 0x06, 0x00, 0xFF, 0x2F, 0x00};

using test_program::Input;
using test_program::run_with_input;

const char* name(Input input) {
    switch (input) {
    case Input::at_end:
        return "AtEnd";
    case Input::closed:
        return "Closed";
    case Input::terminal_gone:
        return "TerminalGone";
    }
    return "";
}

struct WaitCase {
    Input input;
    bool seconds; // --seconds 2: a "1" that only a key test after the start would set going
};

class KeyWaitWithNoKeyToCome : public ::testing::TestWithParam<WaitCase> {};

TEST_P(KeyWaitWithNoKeyToCome, EndsTheRunAtTheBoardQuestionWithStatus1) {
    TempDir dir;
    const auto song = dir.write("vorlek.mid", kSong);
    std::vector<std::string> args = {"--song", song};
    if (GetParam().seconds) args.insert(args.end(), {"--seconds", "2"});
    const auto r = run_with_input(GetParam().input, args, dir.path());
    EXPECT_EQ(r.exit_status, 1) << "-1: still waiting after a minute; " << r.err;
    EXPECT_EQ(r.out, text(BOARD_MESS));
    EXPECT_EQ(r.err, NO_KEY_CAN_COME);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, KeyWaitWithNoKeyToCome,
    ::testing::Values(WaitCase{Input::at_end, true}, WaitCase{Input::at_end, false},
                      WaitCase{Input::closed, true}, WaitCase{Input::closed, false},
                      WaitCase{Input::terminal_gone, true}, WaitCase{Input::terminal_gone, false}),
    [](const ::testing::TestParamInfo<WaitCase>& p) {
        return std::string(name(p.param.input)) +
               (p.param.seconds ? "WithSeconds" : "WithoutSeconds");
    });

TEST(KeyWaitWithNoKeyToCome, AfterTheScriptedStopAndAReselectTheBoardQuestionEndsTheRun) {
    TempDir dir;
    const auto song = dir.write("vorlek.mid", kSong);
    // "r" plays, "2" asks again before the scripted "1" is due; that "1" is
    // then swallowed by the board question, and nothing else can come.
    const auto r = test_program::run({"--song", song, "--seconds", "0.2"}, "r2", dir.path());
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.out, text(BOARD_MESS) + text(LOAD_MESS) + text(ROLAND_MESS) + text(FIN_MESS) +
                         text(BOARD_MESS));
    EXPECT_EQ(r.err, NO_KEY_CAN_COME);
}

class LargeSongFile : public ::testing::TestWithParam<size_t> {};

TEST_P(LargeSongFile, LoadsTheBufferFullAndTheWarningSaysHowMuch) {
    TempDir dir;
    std::vector<uint8_t> image = kSong;
    image.resize(GetParam(), 0x00);
    const auto song = dir.write("big.mid", image);
    const auto log = dir.path() / "ports.log";
    const auto r = test_program::run({"--song", song, "--board", "roland", "--seconds", "1",
                                      "--offline", "--port-log", log.string()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "kestravon: warning: song file '" + song + "' is " +
                         std::to_string(GetParam()) + " bytes; only the first 3500 were loaded\n");
    // The song plays: its program change goes out on the first tick.
    const std::string ports = test_program::read_file(log);
    EXPECT_NE(ports.find(" 330 c0\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeSongFile, ::testing::Values(65536, 68682, 200000),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return std::to_string(p.param);
                         });

} // namespace
