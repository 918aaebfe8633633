// What the program does with files it cannot use as they are: an output that
// would overwrite an input or share a file, a song that is not a whole
// Standard MIDI File or not a file at all, an effect file that cannot be
// opened, a cue after the end, a rate FLAC cannot store, a full disk, and a
// run that ends by an error or is killed. Each case is in docs/bad-inputs.md.
#include "program.h"

#include "tests/support/mido_check.h"
#include "tests/support/param_names.h"
#include "tests/support/replacement_obstacles.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rig::names_in;
using rig::TempDir;
using test_program::run;

// The 15-byte track: delta 0 C1 05; delta 0 91 3C 64; delta 0x60 81 3C 00; delta 0 FF 2F 00:
// a note on MIDI channel 2, which the AdLib's song 1 and the LAPC-I both play.
std::vector<uint8_t> song_bytes(uint8_t format, uint8_t tracks) {
    return {'M',  'T',  'h',  'd',  0,    0,    0,    6,    0,    format, 0,    tracks, 0,
            0x60, 'M',  'T',  'r',  'k',  0,    0,    0,    15,   0x00,   0xC1, 0x05,   0x00,
            0x91, 0x3C, 0x64, 0x60, 0x81, 0x3C, 0x00, 0x00, 0xFF, 0x2F,   0x00};
}
const std::vector<uint8_t> kSong = song_bytes(0, 1);

const std::vector<std::string> kOffline = {"--board", "roland", "--seconds", "1", "--offline"};

std::vector<std::string> args_with(std::vector<std::string> args) {
    args.insert(args.end(), kOffline.begin(), kOffline.end());
    return args;
}

size_t lines_of(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// --- An output never destroys an input, and no two outputs share a file ---

struct SharedCase {
    const char* name;
    std::vector<std::string> options; // in the test's folder, which holds song.mid and fx.bin
    const char* message;              // part of the one line on standard error
};

class SharedFile : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedFile, IsRefusedBeforeAnythingIsOpenedAndTheInputIsKept) {
    TempDir dir;
    dir.write("song.mid", kSong);
    dir.write("fx.bin", {0xFF});
    fs::create_directory(dir.path() / "sub");
    fs::create_symlink("song.mid", dir.path() / "link.mid");
    std::vector<std::string> args = {"--song", "song.mid", "--fx", "fx.bin"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    const auto before = names_in(dir.path());

    const auto r = run(args_with(args), "", dir.path());
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(test_program::read_file(dir.path() / "song.mid"),
              std::string(kSong.begin(), kSong.end()));
    EXPECT_EQ(test_program::read_file(dir.path() / "fx.bin"), "\xFF");
    EXPECT_EQ(names_in(dir.path()), before); // nothing created, not even a temporary
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedFile,
    ::testing::Values(
        SharedCase{"CaptureIsTheSong", {"--capture-midi", "song.mid"}, "is the song file"},
        SharedCase{"PortLogIsTheSong", {"--port-log", "song.mid"}, "is the song file"},
        SharedCase{"ThroughALink", {"--capture-opl", "link.mid"}, "is the song file"},
        SharedCase{"ThroughDotDot", {"--port-log", "sub/../song.mid"}, "is the song file"},
        SharedCase{"RenderIsTheEffectFile", {"--render", "fx.bin"}, "is the effect file"},
        SharedCase{"TwoOutputs",
                   {"--port-log", "out.log", "--capture-midi", "./out.log"},
                   "are the same file"},
        SharedCase{"TwoNewOutputsThroughDotDot",
                   {"--capture-midi", "new.mid", "--port-log", "sub/../new.mid"},
                   "are the same file"}),
    rig::FieldName{});

TEST(SharedFile, OutputsOfTheSameNameInTwoFoldersAreTwoFiles) {
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    fs::create_directory(dir.path() / "a");
    fs::create_directory(dir.path() / "b");
    const auto r = run(args_with({"--song", song, "--port-log", (dir.path() / "a/x").string(),
                                  "--capture-midi", (dir.path() / "b/x").string()}));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.path() / "a/x"));
    EXPECT_TRUE(fs::exists(dir.path() / "b/x"));
}

// --- Outputs are complete or absent ---

TEST(OutputFiles, ARunThatEndsByAnErrorLeavesNoOutputAndNoTemporary) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    fs::create_symlink("/dev/full", dir.path() / "full.wav");
    const std::string kept = "the log of another run\n";
    std::ofstream(dir.path() / "ports.log") << kept;
    // The render fails at its first block of sound, in the middle of the run.
    const auto r = run(args_with({"--song", song, "--render", (dir.path() / "full.wav").string(),
                                  "--port-log", (dir.path() / "ports.log").string(),
                                  "--capture-midi", (dir.path() / "capture.mid").string()}));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("cannot write render file '" + (dir.path() / "full.wav").string() +
                         "': No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(test_program::read_file(dir.path() / "ports.log"), kept);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"full.wav", "ports.log", "song.mid"}));
}

TEST(OutputFiles, AKilledRunLeavesTheNamesAsTheyWereAndOnlyDotNamedTemporaries) {
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    const std::string kept = "the log of another run\n";
    std::ofstream(dir.path() / "ports.log") << kept;
    test_program::Running program({"--song", song, "--board", "roland", "--seconds", "10000000",
                                   "--offline", "--port-log", (dir.path() / "ports.log").string(),
                                   "--capture-midi", (dir.path() / "capture.mid").string()});
    ASSERT_TRUE(program.read_until("RESELECT"));
    program.signal(SIGKILL);
    EXPECT_EQ(program.wait(), 128 + SIGKILL);
    EXPECT_EQ(test_program::read_file(dir.path() / "ports.log"), kept);
    for (const std::string& name : names_in(dir.path())) {
        if (name == "song.mid" || name == "ports.log") continue;
        EXPECT_EQ(name.front(), '.') << name;
    }
}

// --- Messages: one style, the path and the system's reason ---

struct FullCase {
    const char* name;
    const char* option;
    const char* link; // the output's name in the test's folder, a link to /dev/full
    const char* what;
};

class FullDevice : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullDevice, EveryOutputSaysItsPathAndTheSystemsReason) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    const fs::path out = dir.path() / GetParam().link;
    fs::create_symlink("/dev/full", out);
    const auto r = run({"--song", song, "--board", "adlib", "--seconds", "1", "--offline",
                        GetParam().option, out.string()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, std::string("kestravon: cannot write ") + GetParam().what + " '" +
                         out.string() + "': No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, FullDevice,
    ::testing::Values(FullCase{"PortLog", "--port-log", "ports.log", "port log"},
                      FullCase{"RenderWav", "--render", "out.wav", "render file"},
                      FullCase{"RenderFlac", "--render", "out.flac", "render file"},
                      FullCase{"VgmCapture", "--capture-opl", "out.vgm", "VGM capture"},
                      FullCase{"MidiCapture", "--capture-midi", "out.mid", "MIDI capture"}),
    rig::FieldName{});

// A small file system of its own, mounted for the test: a full disk under a
// regular file, where the message must be the system's reason, not
// libsndfile's FLAC encoder's "problem with initialization of the flac
// decoder".
class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir.path() / "disk");
        if (::mount("tmpfs", (dir.path() / "disk").c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a 64 KiB tmpfs (needs root): " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        if (mounted) ::umount((dir.path() / "disk").c_str());
    }
    TempDir dir;
    bool mounted = false;
};

TEST_F(SmallDisk, AFullDiskGivesTheSystemsReasonAndLeavesNothingOnIt) {
    // Five seconds of the demo song are some 220 KiB of FLAC.
    const std::string song = std::string(KESTRAVON_SOURCE_DIR) + "/songs/vorlek.mid";
    const fs::path out = dir.path() / "disk" / "out.flac";
    const auto r = run({"--song", song, "--board", "adlib", "--seconds", "5", "--offline",
                        "--render", out.string()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, test_program::demo_song_adlib_warning(song) +
                         "kestravon: cannot write render file '" + out.string() +
                         "': No space left on device\n");
    EXPECT_TRUE(names_in(dir.path() / "disk").empty());
}

TEST(RenderRate, ARateFlacCannotStoreIsABadCommandLine) {
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    const fs::path out = dir.path() / "out.flac";
    const auto r = run({"--song", song, "--board", "adlib", "--seconds", "1", "--offline",
                        "--render", out.string(), "--rate", "88201"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("FLAC cannot store 88201 Hz"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    // The same rate in a WAV file, and the nearest that FLAC stores, play.
    for (const auto& [name, rate] : {std::pair{"out.wav", "88201"}, {"out.flac", "88200"}}) {
        const auto ok = run({"--song", song, "--board", "adlib", "--seconds", "1", "--offline",
                             "--render", (dir.path() / name).string(), "--rate", rate});
        EXPECT_EQ(ok.exit_status, 0) << name << ": " << ok.err;
    }
}

// --- Songs and effect files that are not what the driver expects ---

struct SongCase {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* warning; // empty: none
};

class SongContent : public ::testing::TestWithParam<SongCase> {};

TEST_P(SongContent, PlaysAsTheDriverWouldWithOneLineThatSaysWhichCase) {
    TempDir dir;
    const auto song = dir.write("song.mid", GetParam().bytes);
    const auto r = run(args_with({"--song", song}));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string warning = GetParam().warning;
    if (warning.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(lines_of(r.err), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("kestravon: warning: song file '" + song + "' ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    }
    EXPECT_NE(r.out.find("RESELECT"), std::string::npos); // it played
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SongContent,
    ::testing::Values(SongCase{"Format0", kSong, ""},
                      SongCase{"Format1OfOneTrack", song_bytes(1, 1), ""},
                      SongCase{"Format1", song_bytes(1, 3), "is a format 1 MIDI file of 3 tracks"},
                      SongCase{"Format2", song_bytes(2, 2), "is a format 2 MIDI file of 2 tracks"},
                      SongCase{"Empty", {}, "is empty"},
                      SongCase{"NotAMidiFile",
                               {'R', 'I', 'F', 'F', 0, 0, 0, 0},
                               "is not a Standard MIDI File (it does not begin with \"MThd\")"}),
    rig::FieldName{});

struct KindCase {
    const char* name;
    const char* option; // --song or --fx
    const char* kind;   // what the message calls it
};

class NotAFile : public ::testing::TestWithParam<KindCase> {};

// A FIFO with no writer, a terminal or a device as the song would wait or
// read for ever; each is named for what it is, and the run fails.
TEST_P(NotAFile, IsNamedForWhatItIsAndTheRunFails) {
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string kind = GetParam().kind;
    const std::string path = kind == "a FIFO"        ? fifo.string()
                             : kind == "a directory" ? dir.path().string()
                                                     : std::string("/dev/null");
    std::vector<std::string> args = {"--song", song};
    if (std::string(GetParam().option) == "--song")
        args = {"--song", path};
    else
        args.insert(args.end(), {"--fx", path});
    const auto r =
        test_program::run_with_input(test_program::Input::at_end, args_with(args), dir.path());
    EXPECT_EQ(r.exit_status, 1) << r.err;
    const std::string what = std::string(GetParam().option) == "--song" ? "song" : "effect";
    EXPECT_NE(r.err.find("kestravon: cannot open " + what + " file '" + path + "': it is " + kind +
                         ", and only a regular file can be loaded\n"),
              std::string::npos)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, NotAFile,
                         ::testing::Values(KindCase{"SongDevice", "--song", "a character device"},
                                           KindCase{"SongFifo", "--song", "a FIFO"},
                                           KindCase{"SongDirectory", "--song", "a directory"},
                                           KindCase{"EffectDevice", "--fx", "a character device"},
                                           KindCase{"EffectFifo", "--fx", "a FIFO"}),
                         rig::FieldName{});

TEST(EffectFile, OneNamedWithFxThatCannotBeOpenedFailsTheRunAsASongDoes) {
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    const std::string missing = dir.missing("effects.bin");
    const auto r = run(args_with({"--song", song, "--fx", missing}));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err,
              "kestravon: cannot open effect file '" + missing + "': No such file or directory\n");
}

TEST(EffectCue, OneAtOrAfterTheRunsEndGetsAWarningAndOneBeforeDoesNot) {
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    const auto fx = dir.write("fx.bin", {0x99, 0x24, 0x64, 0x18, 0x89, 0x24, 0x40, 0x00, 0xFF});
    const auto r = run(args_with({"--song", song, "--fx", fx, "--fx-at", "0.5:1:0", "--fx-at",
                                  "1:1:0", "--fx-at", "2.5:2:0"}));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(
        r.err,
        "kestravon: warning: effect at 1 s is not heard: the run ends at 1 s (--seconds)\n"
        "kestravon: warning: effect at 2.5 s is not heard: the run ends at 1 s (--seconds)\n");
}

// --- The MIDI capture is readable by common readers ---

TEST(MidiCapture, OfTheDemoSongOnTheRolandReadsInMido) {
    if (!mido_check::available()) GTEST_SKIP() << "python3-mido is not installed";
    TempDir dir;
    const fs::path capture = dir.path() / "capture.mid";
    const auto r =
        run({"--song", std::string(KESTRAVON_SOURCE_DIR) + "/songs/vorlek.mid", "--board", "roland",
             "--seconds", "5", "--offline", "--capture-midi", capture.string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const mido_check::Reading reading = mido_check::read(capture.string());
    ASSERT_TRUE(reading.ok) << reading.output;
    EXPECT_GT(std::stoi(reading.output), 10);
}

// --- Special files as outputs ---

// Runs `script` with /bin/sh in `cwd`, "$K" standing for the program; the
// exit status.
int shell(const std::string& script, const fs::path& cwd) {
    const std::string command =
        "cd '" + cwd.string() + "' && K='" + KESTRAVON_BINARY + "' && " + script + " </dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct DescriptorCase {
    const char* name;
    const char* tail;   // the port log's name and the redirection, after the run's options
    bool console_there; // standard output goes to the file too
};

class DescriptorOutput : public ::testing::TestWithParam<DescriptorCase> {};

// Standard output appended to a file and the port log named as standard
// output (or as the file): the file is written in place after what it held,
// with the console's messages, and never replaced.
TEST_P(DescriptorOutput, IsWrittenInPlaceAfterWhatTheFileHeld) {
    TempDir dir;
    dir.write("song.mid", kSong);
    const fs::path out = dir.path() / "out.txt";
    std::ofstream(out) << "earlier\n";
    struct stat before {};
    ASSERT_EQ(::stat(out.c_str(), &before), 0);
    const int status = shell(std::string("\"$K\" --song song.mid --board roland --seconds 1 "
                                         "--offline --port-log ") +
                                 GetParam().tail,
                             dir.path());
    EXPECT_EQ(status, 0);
    const std::string text = test_program::read_file(out);
    EXPECT_EQ(text.rfind("earlier\n", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find(" 20 20\n"), std::string::npos); // the port log's lines: end of interrupt
    if (GetParam().console_there) {
        EXPECT_NE(text.find("RESELECT"), std::string::npos);
    }
    struct stat after {};
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.txt", "song.mid"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorOutput,
    ::testing::Values(DescriptorCase{"DevStdout", "/dev/stdout >> out.txt", true},
                      DescriptorCase{"DevStderr", "/dev/stderr 2>> out.txt >/dev/null", false},
                      DescriptorCase{"ProcSelfFd", "/proc/self/fd/1 >> out.txt", true},
                      DescriptorCase{"TheFileBehindStdout", "out.txt >> out.txt", true}),
    rig::FieldName{});

struct PipeCase {
    const char* name;
    const char* option;
    const char* path; // a name without a folder: a FIFO without a reader in the test's folder
    const char* what;
};

class HeaderLastOnAPipe : public ::testing::TestWithParam<PipeCase> {};

// A VGM capture completes its header last: a pipe is refused at once,
// before any open that could wait (a FIFO without a reader). (A render
// streams on a pipe or a FIFO instead: tests/app/archive_outputs_test.cpp.)
TEST_P(HeaderLastOnAPipe, IsRefusedAtOnceBeforeAnyOpen) {
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    const std::string given = GetParam().path;
    const fs::path fifo = dir.path() / given;
    if (given.front() != '/') {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    const std::string path = given.front() == '/' ? given : fifo.string();
    const auto r = run({"--song", song, "--board", "adlib", "--seconds", "1", "--offline",
                        GetParam().option, path}); // standard output: a pipe
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, std::string("kestravon: cannot create ") + GetParam().what + " '" + path +
                         "': Illegal seek (its header is written last)\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderLastOnAPipe,
    ::testing::Values(PipeCase{"VgmOnStdout", "--capture-opl", "/dev/stdout", "VGM capture"},
                      PipeCase{"VgmOnAFifo", "--capture-opl", "fifo.vgm", "VGM capture"}),
    rig::FieldName{});

// --- Replacing a file: checked at the start ---

using rig::ObstacleCase;

class ReplacementObstacle : public ::testing::TestWithParam<ObstacleCase> {};

// Run as another user (nobody, through setpriv): a file the run could not
// replace at its end is refused as it starts, the message saying whether the
// file or its folder is the obstacle; the file keeps what it held.
TEST_P(ReplacementObstacle, IsRefusedAsTheRunStartsNamingTheObstacle) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of another user";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv (util-linux)";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    dir.write("song.mid", kSong);
    ASSERT_EQ(::chmod((dir.path() / "song.mid").c_str(), 0644), 0);
    const fs::path folder = dir.path() / "folder";
    fs::create_directory(folder);
    const fs::path log = folder / "ports.log";
    std::ofstream(log) << "kept";
    ASSERT_EQ(::chmod(log.c_str(), GetParam().file_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), GetParam().folder_mode), 0);
    const int status = shell("setpriv --reuid=65534 --regid=65534 --clear-groups \"$K\" --song "
                             "song.mid --board roland --seconds 1 --offline --port-log "
                             "folder/ports.log 2> err.txt >/dev/null",
                             dir.path());
    EXPECT_EQ(status, 1);
    const std::string reason = rig::obstacle_reason(GetParam(), "folder");
    EXPECT_EQ(test_program::read_file(dir.path() / "err.txt"),
              "kestravon: cannot create port log 'folder/ports.log': " + reason + "\n");
    EXPECT_EQ(test_program::read_file(log), "kept");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"ports.log"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplacementObstacle,
                         ::testing::ValuesIn(rig::REPLACEMENT_OBSTACLES), rig::FieldName{});

// No descriptor left (ulimit -n N, each N from 4 on, so that the run runs
// short at each of its opens in turn) while files are to be replaced: the
// system's reason as it is, never a permission ("the file may not be
// written"); the files keep what they held. The child has only its three
// standard descriptors under that limit.
TEST(ReplacedFile, WithNoDescriptorLeftSaysSoAndNotThatItMayNotBeWritten) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime takes descriptors of its own (its reports, its
    // symbolizer's pipes): under a limit of a few it fails or waits itself,
    // so the limit would test the runtime, not the program.
    GTEST_SKIP() << "the sanitizers' runtime needs more descriptors than the limits tried";
#endif
    TempDir dir;
    dir.write("song.mid", kSong);
    const std::string err = (dir.path() / "err.txt").string();
    int refused = 0;
    for (rlim_t limit = 4; limit <= 8; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        std::ofstream(dir.path() / "ports.log") << "kept";
        std::ofstream(dir.path() / "r.wav") << "kept";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open("/dev/null", O_WRONLY);
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || fd < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(fd, 2);
            ::close_range(3, ~0U, 0);
            const rlimit few{limit, limit};
            ::setrlimit(RLIMIT_NOFILE, &few);
            ::execl(KESTRAVON_BINARY, KESTRAVON_BINARY, "--song", "song.mid", "--board", "adlib",
                    "--seconds", "1", "--offline", "--port-log", "ports.log", "--render", "r.wav",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string said = test_program::read_file(err);
        EXPECT_EQ(said.find("may not be written"), std::string::npos) << said;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) continue;
        if (said.starts_with("kestravon: cannot create ") &&
            said.ends_with(": Too many open files\n")) {
            ++refused;
            EXPECT_EQ(test_program::read_file(dir.path() / "ports.log"), "kept");
            EXPECT_EQ(test_program::read_file(dir.path() / "r.wav"), "kept");
        }
    }
    EXPECT_GT(refused, 0) << "no limit made an output's creation run short";
}

TEST(ReplacedFile, ThatChangesOwnerLosesItsSetIdBits) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a file of another user";
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    const fs::path log = dir.path() / "ports.log";
    std::ofstream(log) << "old";
    ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(log.c_str(), 06755), 0);
    const auto r = run(args_with({"--song", song, "--port-log", log.string()}));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// --- The soundfont is a regular file too ---

TEST(Soundfont, AFifoIsNamedForWhatItIsAndNeverWaitedFor) {
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    const fs::path fifo = dir.path() / "font.sf2";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A Roland render needs the synthesiser: the run fails.
    const auto r = run(args_with({"--song", song, "--soundfont", fifo.string(), "--render",
                                  (dir.path() / "out.wav").string()}));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("cannot load soundfont '" + fifo.string() +
                         "': it is a FIFO, and only a regular file can be loaded"),
              std::string::npos)
        << r.err;
    // An AdLib run that names it says so and plays on.
    const auto adlib = run({"--song", song, "--board", "adlib", "--seconds", "1", "--offline",
                            "--soundfont", fifo.string()});
    EXPECT_EQ(adlib.exit_status, 0) << adlib.err;
    EXPECT_NE(adlib.err.find("it is a FIFO"), std::string::npos) << adlib.err;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"font.sf2", "song.mid"}));
}

TEST(SharedFile, DevNullTakesAnyNumberOfOutputs) {
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    const auto r = run(args_with({"--song", song, "--port-log", "/dev/null", "--capture-midi",
                                  "/dev/null", "--capture-opl", "/dev/null"}));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// --- One failure ends the run, and the outputs go together ---

struct FailureCase {
    const char* name;
    const char* script; // after "$K" and the run's options (the test's folder)
    const char* line;   // standard error, whole
};

class FailedOutput : public ::testing::TestWithParam<FailureCase> {};

// The first output that cannot be written stops the run (an hour long
// here), and every output is discarded: the names keep what they held, no
// temporary stays, one line says why.
TEST_P(FailedOutput, EndsTheRunAndDiscardsEveryOutput) {
    TempDir dir;
    dir.write("song.mid", kSong);
    std::ofstream(dir.path() / "x.wav") << "an earlier render";
    const int status = shell("{ " + std::string(GetParam().script) + "; } 2> err.txt", dir.path());
    EXPECT_EQ(status, 1); // not 153, the default action of SIGXFSZ
    EXPECT_EQ(test_program::read_file(dir.path() / "err.txt"), GetParam().line);
    EXPECT_EQ(test_program::read_file(dir.path() / "x.wav"), "an earlier render");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"err.txt", "song.mid", "x.wav"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedOutput,
    ::testing::Values(
        // The port log fails at its first block; the render and capture go with it.
        FailureCase{"PortLogOnAFullDevice",
                    "\"$K\" --song song.mid --board adlib --offline --seconds 3600 --port-log "
                    "/dev/full --render x.wav --capture-midi x.mid >/dev/null",
                    "kestravon: cannot write port log '/dev/full': No space left on device\n"},
        // A reader that quits after 1000 bytes.
        FailureCase{"PortLogOnAFifoWhoseReaderQuits",
                    "mkfifo ports && { head -c 1000 ports >/dev/null & } && \"$K\" --song "
                    "song.mid --board adlib --offline --seconds 3600 --port-log ports --render "
                    "x.wav >/dev/null; s=$?; rm ports; exit $s",
                    "kestravon: cannot write port log 'ports': Broken pipe\n"},
        // A file-size limit (ulimit -f, in blocks of 512 bytes here): EFBIG, as a full disk.
        FailureCase{"FileSizeLimit",
                    "ulimit -f 200 && \"$K\" --song song.mid --board adlib --offline --seconds "
                    "3600 --render x.wav --capture-midi x.mid >/dev/null",
                    "kestravon: cannot write render file 'x.wav': File too large\n"}),
    rig::FieldName{});

// Under a shrinking address-space limit the Roland's run fails at one place
// after another (the synthesiser's set-up, the soundfont's load, a library
// that ends the process itself, as libgomp does when it cannot create
// FluidSynth's threads, the loader mapping a library): wherever it fails, it
// says so and leaves no temporary, and where it does not fail its files are
// there.
TEST(FailedOutput, AnAddressSpaceLimitLeavesNoTemporaryWhereverTheRunFails) {
    int failures = 0;
    for (const int kib : {250000, 120000, 60000, 50000, 45000, 40000, 35000, 30000}) {
        TempDir dir;
        dir.write("song.mid", kSong);
        const int status =
            shell("ulimit -v " + std::to_string(kib) +
                      " && \"$K\" --song song.mid --board roland --offline "
                      "--seconds 3 --render x.wav --port-log p.log >/dev/null 2>err.txt",
                  dir.path());
        const std::vector<std::string> names = names_in(dir.path());
        if (status == 0) {
            EXPECT_EQ(names, (std::vector<std::string>{"err.txt", "p.log", "song.mid", "x.wav"}))
                << kib;
            continue;
        }
        ++failures;
        EXPECT_NE(test_program::read_file(dir.path() / "err.txt"), "") << kib;
        for (const std::string& name : names)
            EXPECT_TRUE(name == "song.mid" || name == "err.txt" || name == "x.wav" ||
                        name == "p.log")
                << kib << ": " << name;
    }
    EXPECT_GT(failures, 0) << "no limit made the run fail";
}

// --- A signal ends every wait ---

class SignalInAWait : public ::testing::TestWithParam<int> {};

// A FIFO output without a reader: the first signal ends the wait, the
// status is 128 + the signal, and no temporary stays.
TEST_P(SignalInAWait, EndsTheWaitForAFifosReader) {
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    const fs::path fifo = dir.path() / "capture.mid";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(dir.path() / "ports.log") << "kept";
    const auto r = test_program::run_signalled(
        {"--song", song, "--board", "adlib", "--offline", "--seconds", "1", "--port-log",
         (dir.path() / "ports.log").string(), "--capture-midi", fifo.string()},
        dir.path(), GetParam(), std::chrono::milliseconds(200));
    EXPECT_EQ(r.exit_status, 128 + GetParam()) << r.err;
    // Killed only if the signal came before the handlers (a machine far too
    // slow for the delay): then no output was made yet either.
    EXPECT_TRUE(r.killed_by == 0 || r.killed_by == GetParam());
    EXPECT_EQ(test_program::read_file(dir.path() / "ports.log"), "kept");
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"capture.mid", "ports.log", "song.mid"}));
}

// The board question with standard input an open pipe: the first signal
// ends the program at once, as on a terminal.
TEST_P(SignalInAWait, EndsTheBoardQuestionOnAPipe) {
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    test_program::Running program({"--song", song, "--quiet"});
    ASSERT_TRUE(program.read_until("R/A"));
    program.signal(GetParam());
    EXPECT_EQ(program.wait(), 128 + GetParam()) << program.err();
}

// A FIFO output whose reader has stopped reading: the write waits, and the
// first signal ends the wait and the program, 128 + the signal, with no
// temporary left.
TEST_P(SignalInAWait, EndsAWriteToAReaderThatReadsNoMore) {
    TempDir dir;
    const auto song = dir.write("song.mid", kSong);
    const fs::path fifo = dir.path() / "ports";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // never reads
    ASSERT_GE(reader, 0);
    const auto r = test_program::run_signalled(
        {"--song", song, "--board", "adlib", "--offline", "--seconds", "3600", "--port-log",
         fifo.string(), "--capture-midi", (dir.path() / "x.mid").string()},
        dir.path(), GetParam(), std::chrono::milliseconds(500));
    ::close(reader);
    // The pipe is full long before the signal; on a machine too slow for
    // that, the signal stops the run first, and its last writes find the
    // reader taking nothing: the same end.
    EXPECT_EQ(r.exit_status, 128 + GetParam()) << r.err;
    EXPECT_TRUE(r.killed_by == 0 || r.killed_by == GetParam());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"ports", "song.mid"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalInAWait, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

} // namespace
