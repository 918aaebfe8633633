// The program where its input cannot answer: a key wait with no key left to
// come ends the run at once, whatever standard input is (at its end, closed,
// a terminal that has gone away) and whether or not --seconds is given; and
// a song file of 64 KiB or more loads what fits and says how much.
#include "program.h"

#include "tests/support/temp_dir.h"

#include "driver/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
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

enum class Input { at_end, closed, terminal_gone };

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

// Runs the program with standard input as `input` says. Choice: a run that
// has not ended after a minute is taken to wait for ever; it is killed and
// reported as status -1, so a hang fails the test instead of stalling it.
test_program::Result run_with_input(Input input, const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        if (input == Input::at_end) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::close(null);
        } else if (input == Input::closed) {
            ::close(0);
        } else {
            // A terminal whose other side has gone: reads give EIO, poll a hangup.
            // It is not the controlling terminal, so no SIGHUP comes.
            int master = -1, slave = -1;
            if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ::_exit(125);
            ::dup2(slave, 0);
            ::close(slave);
            ::close(master);
        }
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        std::vector<std::string> copy = args;
        std::string binary = KESTRAVON_BINARY;
        std::vector<char*> argv{binary.data()};
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);

    test_program::Result r;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (!killed && now.tv_sec - start.tv_sec > 60) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit_status = killed ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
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
