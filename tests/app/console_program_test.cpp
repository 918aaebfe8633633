// The console program as a user meets it: typed keys, the five messages, the exit.
#include "program.h"

#include "tests/support/temp_dir.h"

#include "driver/console.h"

#include <gtest/gtest.h>

#include <csignal>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using rig::TempDir;
using test_program::run;

std::string text(const char* message) {
    const std::string s(message);
    return s.substr(0, s.find('$'));
}

// The 15-byte track: program change, a note on MIDI channel 2 (which the
// AdLib's song 1 and the LAPC-I both play), its Note Off 96 ticks later, End
// of Track.
const std::vector<uint8_t> kShortSong = {'M',  'T',  'h',  'd',  0,    0,    0,    6,    0,    0,
                                         0,    1,    0,    0x60, 'M',  'T',  'r',  'k',  0,    0,
                                         0,    15,   0x00, 0xC1, 0x05, 0x00, 0x91, 0x3C, 0x64, 0x60,
                                         0x81, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};

struct DialogueCase {
    const char* keys;
    std::vector<const char*> messages;
};

class ConsoleDialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(ConsoleDialogue, PipedKeysGiveExactlyTheseMessages) {
    TempDir dir;
    dir.write("vorlek.mid", kShortSong);
    const auto r = run({}, GetParam().keys, dir.path());
    std::string expected;
    for (const char* m : GetParam().messages) expected += text(m);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ConsoleDialogue,
    ::testing::Values(
        // Upper case is not a board; "r" then "1" at once starts and stops the music.
        DialogueCase{"ARr1", {BOARD_MESS, LOAD_MESS, ROLAND_MESS, FIN_MESS}},
        DialogueCase{"a1", {BOARD_MESS, ADLIB_MESS, FIN_MESS}},
        // Other keys while playing are swallowed; "2" asks again with no blank line.
        DialogueCase{
            "rx3a2a1",
            {BOARD_MESS, LOAD_MESS, ROLAND_MESS, FIN_MESS, BOARD_MESS, ADLIB_MESS, FIN_MESS}}),
    [](const ::testing::TestParamInfo<DialogueCase>& p) { return std::string(p.param.keys); });

TEST(ConsoleProgram, AMissingSongIsRefusedBeforeTheBoardQuestion) {
    TempDir dir; // no vorlek.mid: nothing to play, so no question is asked
    const auto r = run({}, "r2r1", dir.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestravon: cannot open song file 'vorlek.mid': No such file or directory "
                     "(looked for in the current folder, '" +
                         std::filesystem::canonical(dir.path()).string() +
                         "'; name the song with --song FILE)\n");
    EXPECT_EQ(r.exit_status, 1);
}

// At the tree's root, as a new user runs build/kestravon first: the message
// names the tree's demo song.
TEST(ConsoleProgram, AMissingSongAtTheTreesRootSuggestsTheDemoSong) {
    const auto r = run({}, "a1", KESTRAVON_SOURCE_DIR);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestravon: cannot open song file 'vorlek.mid': No such file or directory "
                     "(looked for in the current folder, '" +
                         std::filesystem::canonical(KESTRAVON_SOURCE_DIR).string() +
                         "'; name the song with --song FILE, such as --song songs/vorlek.mid)\n");
    EXPECT_EQ(r.exit_status, 1);
}

TEST(ConsoleProgram, EndOfInputAtTheBoardQuestionEndsTheRun) {
    TempDir dir;
    dir.write("vorlek.mid", kShortSong);
    // With no board given and standard input at its end, nothing can answer the question.
    const auto r = run({"--song", (dir.path() / "vorlek.mid").string()}, "", dir.path());
    EXPECT_EQ(r.out, text(BOARD_MESS));
    EXPECT_NE(r.exit_status, 0);
}

TEST(ConsoleProgram, TerminalIsRawWhileRunningAndRestoredAfter) {
    TempDir dir;
    const auto song = dir.write("vorlek.mid", kShortSong);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master);
        ::close(slave);
        std::string binary = KESTRAVON_BINARY;
        std::string opt = "--song";
        std::string path = song;
        char* argv[] = {binary.data(), opt.data(), path.data(), nullptr};
        ::execv(binary.c_str(), argv);
        ::_exit(127);
    }
    // Read until the board question shows, then type.
    std::string screen;
    auto read_until = [&](const std::string& what) {
        char buf[256];
        while (screen.find(what) == std::string::npos) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) return false;
            screen.append(buf, static_cast<size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(read_until("R/A"));
    termios during{};
    ASSERT_EQ(::tcgetattr(slave, &during), 0);
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_FALSE(during.c_lflag & ICANON);
    ASSERT_EQ(::write(master, "r", 1), 1);
    ASSERT_TRUE(read_until("RESELECT"));
    ASSERT_EQ(::write(master, "1", 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // No key was echoed.
    EXPECT_EQ(screen.find("\nr"), std::string::npos);
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_TRUE(after.c_lflag & ICANON);
    ::close(master);
    ::close(slave);
}

} // namespace

namespace {

TEST(ConsoleProgram, InterruptSignalStopsTheMusicCleanly) {
    TempDir dir;
    const auto song = dir.write("vorlek.mid", kShortSong);
    const auto log = dir.path() / "ports.log";
    test_program::Running program(
        {"--song", song, "--board", "roland", "--tail", "0", "--port-log", log.string()});
    ASSERT_TRUE(program.read_until("RESELECT"));
    program.signal(SIGINT); // the music is playing: the signal stops it as "1" would
    EXPECT_EQ(program.wait(), 128 + SIGINT);
    const std::string ports = test_program::read_file(log);
    // The stop went out whole: All Notes Off on channel 8, then the reset command.
    EXPECT_NE(ports.find(" 330 b7\n"), std::string::npos);
    const std::string last_line = ports.substr(ports.rfind('\n', ports.size() - 2) + 1);
    EXPECT_EQ(last_line.substr(last_line.find(' ') + 1), "331 ff\n");
}

} // namespace
