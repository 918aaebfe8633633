// Whole runs of the program offline, checked through its port log.
#include "port_log_ticks.h"
#include "program.h"

#include "tests/support/param_names.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";

using rig::TempDir;
using test_program::run;

// The 14-byte track: delta 0 C0 05; delta 0 90 3C 64; delta 0x60 3C 00; delta 0 FF 2F 00.
const std::vector<uint8_t> kShortSong = {'M',  'T',  'h',  'd',  0,    0,    0,    6,    0,
                                         0,    0,    1,    0,    0x60, 'M',  'T',  'r',  'k',
                                         0,    0,    0,    14,   0x00, 0xC0, 0x05, 0x00, 0x90,
                                         0x3C, 0x64, 0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};

using port_log::mpu_writes;
using port_log::MpuWrite;

TEST(OfflineRun, ShortTrackPlaysOnItsTicksAndStopsWithTheFullStopSequence) {
    TempDir dir;
    const auto song = dir.write("song.mid", kShortSong);
    const auto log = dir.path() / "ports.log";
    const auto r = run({"--song", song, "--board", "roland", "--seconds", "1", "--offline",
                        "--port-log", log.string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;

    // Timing: DO_MUSIC programs the timer to 4659 clocks a tick (160 beats per
    // minute at 96 ticks per quarter note) with its high byte at clock 5, so
    // ticks fall at 4665 + 4659 k; it returns at clock 8, where the key test
    // starts the second until "1", at clock 8 + 1193182. Ticks 1 to 256 come
    // before that. The song's first event plays on tick 1, and a pass lasts 96
    // ticks: the note's release, the restart and the next pass's first two
    // messages all on ticks 97 and 193.
    std::vector<MpuWrite> expected = {{0, 0x331, 0x3F}};
    auto data = [&](unsigned tick, std::initializer_list<unsigned> bytes) {
        for (unsigned b : bytes) expected.push_back({tick, 0x330, b});
    };
    data(1, {0xC0, 0x05, 0x90, 0x3C, 0x64});
    for (unsigned tick : {97u, 193u}) data(tick, {0x3C, 0x00, 0xC0, 0x05, 0x90, 0x3C, 0x64});
    // The stop: controller resets and notes off on channels 10 and 2, notes off
    // on channels 1 to 8, then the reset command.
    data(256, {0xB9, 0x79, 0x00, 0xB1, 0x79, 0x00, 0xB1, 0x7B, 0x00, 0xB9, 0x7B, 0x00});
    for (unsigned status = 0xB0; status <= 0xB7; ++status) data(256, {status, 0x7B, 0x00});
    expected.push_back({256, 0x331, 0xFF});

    EXPECT_EQ(mpu_writes(test_program::read_file(log)), expected);
}

TEST(OfflineRun, SameInputsGiveByteIdenticalOutputs) {
    TempDir dir;
    const std::string song = std::string(KESTRAVON_SOURCE_DIR) + "/songs/vorlek.mid";
    std::string logs[2], midis[2];
    for (int i = 0; i < 2; ++i) {
        const auto log = dir.path() / ("p" + std::to_string(i));
        const auto mid = dir.path() / ("m" + std::to_string(i));
        const auto r = run({"--song", song, "--board", "roland", "--seconds", "5", "--offline",
                            "--port-log", log.string(), "--capture-midi", mid.string()});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        logs[i] = test_program::read_file(log);
        midis[i] = test_program::read_file(mid);
    }
    EXPECT_FALSE(logs[0].empty());
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(midis[0], midis[1]);
}

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err_contains;
};

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, TellsSuccessBadCommandLineAndFailureApart) {
    const auto r = run(GetParam().args);
    EXPECT_EQ(r.exit_status, GetParam().status) << r.err;
    EXPECT_NE(r.err.find(GetParam().err_contains), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    ::testing::Values(
        ExitCase{"help", {"--help"}, 0, ""}, ExitCase{"version", {"--version"}, 0, ""},
        ExitCase{"unknown_option", {"--bogus"}, 2, "unknown option"},
        ExitCase{
            "offline_without_seconds", {"--offline", "--board", "roland"}, 2, "--offline needs"},
        ExitCase{"unwritable_output",
                 {"--song", DEMO_SONG, "--board", "roland", "--seconds", "1", "--offline",
                  "--port-log", "/nonexistent-dir/x.log"},
                 1,
                 "x.log"},
        ExitCase{"missing_song",
                 {"--song", "/nonexistent.mid", "--board", "roland", "--seconds", "1", "--offline"},
                 1,
                 "cannot open song file"}),
    rig::FieldName{});

TEST(OfflineRun, SongLongerThanTheBufferIsCutWithAWarning) {
    TempDir dir;
    std::vector<uint8_t> big = kShortSong;
    big.resize(5000, 0);
    const auto song = dir.write("big.mid", big);
    const auto r = run({"--song", song, "--board", "roland", "--seconds", "0.5", "--offline"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("is 5000 bytes; only the first 3500 were loaded"), std::string::npos)
        << r.err;
}

} // namespace

namespace {

TEST(OfflineRun, BadEffectCueIsRefusedBeforeAnyOutputIsOpened) {
    TempDir dir;
    const auto wav = dir.path() / "out.wav";
    const auto r = run({"--board", "roland", "--seconds", "1", "--offline", "--render",
                        wav.string(), "--fx-at", "1:3:0"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_FALSE(std::filesystem::exists(wav));
}

TEST(OfflineRun, TerminationSignalStopsTheRunAndClosesItsCaptures) {
    TempDir dir;
    const auto song = dir.write("song.mid", kShortSong);
    const auto mid = dir.path() / "capture.mid";
    // Far longer than any host could run it: only the signal ends it.
    test_program::Running program({"--song", song, "--board", "roland", "--seconds", "10000000",
                                   "--offline", "--capture-midi", mid.string()});
    ASSERT_TRUE(program.read_until("RESELECT"));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 128 + SIGTERM);
    // A whole file: header, one track of the length it says, End of Track last.
    const std::string file = test_program::read_file(mid);
    ASSERT_GE(file.size(), 22u);
    EXPECT_EQ(file.substr(0, 4), "MThd");
    const auto at = [&](size_t i) { return static_cast<uint8_t>(file[i]); };
    const size_t track_length =
        (size_t{at(18)} << 24) | (size_t{at(19)} << 16) | (size_t{at(20)} << 8) | at(21);
    EXPECT_EQ(track_length + 22, file.size());
    EXPECT_EQ(file.substr(file.size() - 3), std::string("\xFF\x2F\x00", 3));
    // The stop's last message, All Notes Off on channel 8, is in it.
    EXPECT_NE(file.find(std::string("\xB7\x7B\x00", 3)), std::string::npos);
}

} // namespace
