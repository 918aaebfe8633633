// Names and standard output as a hostile user gives them: a song's name of
// any bytes in every output kind's tags and in the messages; standard output
// closed, shared by two outputs, not at its start, a terminal, a reader that
// stalls, "-" for every output; a song file far longer than the driver
// loads. Each case is in docs/bad-inputs.md.
#include "program.h"

#include "tests/support/param_names.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rig::names_in;
using rig::TempDir;

constexpr const char* DEMO_SONG = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";

std::vector<uint8_t> demo_song() {
    std::ifstream in(DEMO_SONG, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `script` in bash in `cwd`, $K the program, standard input at its end.
int shell(const std::string& script, const fs::path& cwd) {
    std::string quoted = "'";
    for (const char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string command = "cd '" + cwd.string() + "' && K='" + KESTRAVON_BINARY +
                                "' bash -c " + quoted + " </dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string title_of(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
    if (in == nullptr) return "(not a sound file)";
    const char* title = sf_get_string(in, SF_STR_TITLE);
    std::string text = title != nullptr ? title : "";
    sf_close(in);
    return text;
}

// The GD3 tag's first string (the title), as UTF-16LE bytes.
std::string vgm_title_units(const fs::path& path) {
    const std::string vgm = test_program::read_file(path);
    if (vgm.size() < 0x18) return "(no header)";
    const auto u32 = [&vgm](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(vgm[at + i])} << (8 * i);
        return v;
    };
    const size_t gd3 = 0x14 + u32(0x14);
    if (vgm.compare(gd3, 4, "Gd3 ") != 0) return "(no GD3)";
    std::string units;
    for (size_t at = gd3 + 12; at + 1 < vgm.size(); at += 2) {
        if (vgm[at] == 0 && vgm[at + 1] == 0) break;
        units += vgm.substr(at, 2);
    }
    return units;
}

// A UTF-8 text of characters below U+0100 as UTF-16LE.
std::string latin_units(const std::string& utf8) {
    std::string units;
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<uint8_t>(utf8[i]);
        if (c >= 0xC0) c = static_cast<uint8_t>(((c & 0x1F) << 6) | (utf8[++i] & 0x3F));
        units += static_cast<char>(c);
        units += '\0';
    }
    return units;
}

// --- A song's name of any bytes ---

struct NameCase {
    const char* name;
    std::string song;   // the song file's name, bytes
    std::string title;  // every tag's title, UTF-8
    std::string quoted; // the name in a message
};

class SongName : public ::testing::TestWithParam<NameCase> {};

// The name reaches every output kind whole and valid (a FLAC crashed in
// libFLAC, on standard output too, leaving an empty temporary for every
// output), every output named after it is made under its bytes exactly, and
// every message keeps it on its one line, escaped as ls does.
TEST_P(SongName, IsValidInEveryTagAndEscapedInEveryMessage) {
    const NameCase& c = GetParam();
    TempDir dir;
    dir.write(c.song, demo_song());
    const std::vector<std::string> common = {"--song",    c.song, "--board",   "adlib",
                                             "--seconds", "1",    "--offline", "-v"};
    auto args = common;
    args.insert(args.end(), {"--render", c.song + ".flac", "--capture-opl", c.song + ".vgm",
                             "--capture-midi", c.song + ".mid", "--port-log", c.song + ".log"});
    const auto r = test_program::run(args, "", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(title_of(dir.path() / (c.song + ".flac")), c.title);
    EXPECT_EQ(vgm_title_units(dir.path() / (c.song + ".vgm")), latin_units(c.title));
    EXPECT_EQ(test_program::read_file(dir.path() / (c.song + ".mid")).substr(0, 4), "MThd");
    EXPECT_NE(test_program::read_file(dir.path() / (c.song + ".log")), "");
    // The -v line that names the song: whole, on one line, nothing raw.
    const std::string line = "kestravon: song file " + c.quoted + " loaded for \"vorlek.mid\"";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    // The outputs carry the name too: each is made under its bytes exactly.

    auto wav = common;
    wav.insert(wav.end(), {"--render", c.song + ".wav"});
    ASSERT_EQ(test_program::run(wav, "", dir.path()).exit_status, 0);
    EXPECT_EQ(title_of(dir.path() / (c.song + ".wav")), c.title);

    // On standard output, where the FLAC is spooled and the WAV streams.
    ::setenv("SONG", c.song.c_str(), 1);
    for (const char* format : {"flac", "wav"}) {
        const std::string stream = std::string("x-stdout.") + format;
        EXPECT_EQ(shell("\"$K\" --song \"$SONG\" --board adlib --seconds 1 --offline -q --render - "
                        "--render-format " +
                            std::string(format) + " > " + stream + " 2>/dev/null",
                        dir.path()),
                  0)
            << format;
        EXPECT_EQ(title_of(dir.path() / stream), c.title) << format;
    }
    ::unsetenv("SONG");
    std::vector<std::string> expected = {c.song,           "x-stdout.flac", "x-stdout.wav",
                                         c.song + ".flac", c.song + ".log", c.song + ".mid",
                                         c.song + ".vgm",  c.song + ".wav"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected) << "no temporary stays";
}

const NameCase kNames[] = {
    {"Latin1", "caf\xe9.mid", "caf\xc3\xa9.mid", "'caf'$'\\351''.mid'"},
    // C0 AF spells "/" overlong: it stays two characters, never a slash.
    {"Overlong", "\xc0\xaf.mid", "\xc3\x80\xc2\xaf.mid", "$'\\300\\257''.mid'"},
    {"EncodedSurrogate", "\xed\xa0\x80.mid", "\xc3\xad\xc2\xa0\xc2\x80.mid",
     "$'\\355\\240\\200''.mid'"},
    {"ControlCharacters", "a\x1b[31m\nb.mid", "a\x1b[31m\nb.mid", "'a'$'\\033''[31m'$'\\n''b.mid'"},
    {"Utf8", "caf\xc3\xa9.mid", "caf\xc3\xa9.mid", "'caf\xc3\xa9.mid'"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SongName, ::testing::ValuesIn(kNames), rig::FieldName{});

// An error that names a file keeps to its one line whatever the name holds.
TEST(NameInAMessage, AnErrorNamingAFileWithANewlineIsOneLine) {
    TempDir dir;
    dir.write("song.mid", demo_song());
    const auto r = test_program::run({"--song", "song.mid", "--board", "adlib", "--seconds", "1",
                                      "--offline", "--port-log", "no\nsuch/x\x1b[2J.log"},
                                     "", dir.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "kestravon: cannot create port log 'no'$'\\n''such/x'$'\\033''[2J.log': No "
                     "such file or directory\n");
}

// A command line's values in its messages: escaped, each message one line.
TEST(NameInAMessage, ACommandLinesValuesAreEscaped) {
    struct Case {
        std::vector<std::string> args;
        const char* first_line;
    };
    const Case cases[] = {
        {{"--board", "x\ny"}, "kestravon: --board takes adlib or roland, not 'x'$'\\n''y'"},
        {{"--bo\x1bgus"}, "kestravon: unknown option '--bo'$'\\033''gus'"},
        {{"--song", DEMO_SONG, "a\nb.mid"},
         "kestravon: the song is named twice: --song '" KESTRAVON_SOURCE_DIR
         "/songs/vorlek.mid' and 'a'$'\\n''b.mid'"},
    };
    for (const Case& c : cases) {
        const auto r = test_program::run(c.args);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, std::string(c.first_line) + "\nTry 'kestravon --help'.\n");
    }
}

// A MIDI port's name in a message: escaped, the message one line.
TEST(NameInAMessage, AMidiPortsNameIsEscaped) {
    const auto r = test_program::run(
        {"--song", DEMO_SONG, "--board", "roland", "--seconds", "1", "--midi-out", "a\nb\x1b[1m"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err.rfind("kestravon: --midi-out: MIDI port 'a'$'\\n''b'$'\\033''[1m' matches no "
                          "port; ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err; // and "Try ..."
}

// --- Standard output as an output ---

struct StdoutCase {
    const char* name;
    const char* script; // bash in the test's folder: $K the program, $A a one-second run
    int status;
    const char* err; // the program's lines in err.txt, whole; null: not checked
};

class StdoutOutput : public ::testing::TestWithParam<StdoutCase> {};

// Standard output is an output as a named file is: refused in one line when
// it cannot take the output, never lost with status 0, never shared by two
// outputs, never written over earlier bytes; "-" names it for every output.
TEST_P(StdoutOutput, IsAnOutputLikeAnyOtherOrRefusedInOneLine) {
    const StdoutCase& c = GetParam();
    TempDir dir;
    dir.write("song.mid", demo_song());
    const int status = shell(
        std::string("A='--song song.mid --board adlib --seconds 1 --offline -q' && ") + c.script,
        dir.path());
    // The program's own lines (the console's screen goes to standard error
    // with an output on standard output).
    std::string err;
    std::istringstream lines(test_program::read_file(dir.path() / "err.txt"));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("kestravon: ") || line.starts_with("Try ")) err += line + '\n';
    }
    EXPECT_EQ(status, c.status) << err;
    if (c.err != nullptr) {
        EXPECT_EQ(err, c.err);
    }
    for (const std::string& name : names_in(dir.path()))
        EXPECT_TRUE(name[0] != '.' && name != "-") << name << ": a temporary or a file named -";
}

#define SAME_FILE(second)                                                                          \
    "kestravon: --render '-' and --port-log '" second                                              \
    "' are the same file: each output needs a file of its own\nTry 'kestravon --help'.\n"

const StdoutCase kStdoutCases[] = {
    // Closed: an error, not a render lost on /dev/null with status 0.
    {"RenderOnClosedStdout", "\"$K\" $A --render - --render-format wav 2>err.txt >&-", 1,
     "kestravon: cannot create render file '-': Bad file descriptor (standard output is closed "
     "or open for reading only)\n"},
    {"PortLogOnClosedStdout", "\"$K\" $A --port-log /dev/stdout 2>err.txt >&-", 1,
     "kestravon: cannot create port log '/dev/stdout': Bad file descriptor (standard output is "
     "closed or open for reading only)\n"},
    {"ConsoleOnClosedStdout", "\"$K\" $A 2>err.txt >&-", 1,
     "kestravon: cannot write standard output: Bad file descriptor\n"},
    {"VersionOnClosedStdout", "\"$K\" --version 2>err.txt >&-", 1,
     "kestravon: cannot write standard output: Bad file descriptor\n"},
    // Two outputs on standard output, by any of its names: refused as two on one file.
    {"RenderAndDevStdoutOnAPipe",
     "\"$K\" $A --render - --render-format wav --port-log /dev/stdout 2>err.txt | cat > o; exit "
     "${PIPESTATUS[0]}",
     2, SAME_FILE("/dev/stdout")},
    {"RenderAndDevFd1",
     "\"$K\" $A --render - --render-format wav --port-log /dev/fd/1 2>err.txt > o", 2,
     SAME_FILE("/dev/fd/1")},
    {"RenderAndProcSelfFd1",
     "\"$K\" $A --render - --render-format wav --port-log /proc/self/fd/1 2>err.txt > o", 2,
     SAME_FILE("/proc/self/fd/1")},
    {"RenderAndTheFileBehindStdout",
     "\"$K\" $A --render - --render-format wav --port-log o 2>err.txt > o", 2, SAME_FILE("o")},
    // "-" is standard output for every output (it made a file named "-").
    {"PortLogDash", "\"$K\" $A --port-log - 2>err.txt > o && grep -q '^0 388 1$' o", 0, nullptr},
    {"MidiCaptureDash", "\"$K\" $A --capture-midi - 2>err.txt | head -c 4 | grep -q MThd", 0,
     nullptr},
    {"VgmCaptureDashOnAFile",
     "\"$K\" $A --capture-opl - 2>err.txt > o && head -c 4 o | grep -q 'Vgm '", 0, nullptr},
    // After earlier bytes: a whole streaming file follows them (a header was
    // written over them, or a RIFF length of 8, with status 0).
    {"WavAfterEarlierBytes",
     "{ echo hi; \"$K\" $A --render - --render-format wav 2>err.txt; } > o && tail -c +4 o > w "
     "&& head -c 3 o | grep -qx hi && soxi -r w | grep -qx 48000",
     0, ""},
    {"FlacAppended",
     "echo hi > o && \"$K\" $A --render - --render-format flac 2>err.txt >> o && tail -c +4 o > "
     "f.flac && soxi -r f.flac | grep -qx 48000",
     0, ""},
    // The FLAC's spool follows TMPDIR, and a spool that cannot be made is named.
    {"FlacSpoolInAMissingTmpdir",
     "TMPDIR=missing \"$K\" $A --render - --render-format flac 2>e | cat > o; s=${PIPESTATUS[0]}; "
     "sed "
     "'s/render-[0-9]*/render-PID/' e > err.txt; rm e; exit $s",
     1,
     "kestravon: cannot create render file spool 'missing/kestravon-render-PID': No such file or "
     "directory\n"},
    {"FlacSpoolInTmpdir",
     "mkdir spool && TMPDIR=spool \"$K\" $A --render - --render-format flac 2>err.txt | cat > "
     "o.flac "
     "&& rmdir spool && soxi -r o.flac | grep -qx 48000",
     0, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, StdoutOutput, ::testing::ValuesIn(kStdoutCases), rig::FieldName{});

// A reader on the pipe that stops reading: the write waits in a poll, and
// the first signal ends the run, 128 + the signal, no temporary left (one
// SIGTERM did not end the write).
TEST(StdoutOutput, AStalledReaderIsWaitedForUntilASignalEndsTheRun) {
    TempDir dir;
    dir.write("song.mid", demo_song());
    test_program::Running program({"--song", (dir.path() / "song.mid").string(), "--board", "adlib",
                                   "--seconds", "3600", "--offline", "-q", "--render", "-",
                                   "--render-format", "wav"});
    // The pipe (64 KiB) is full long before this; the output is never read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 128 + SIGTERM) << program.err();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"song.mid"});
}

// Samples on a terminal are refused, as compressors refuse compressed data.
TEST(StdoutOutput, ATerminalTakesNoSamplesAndNoCapture) {
    for (const char* option : {"--render", "--capture-midi"}) {
        TempDir dir;
        dir.write("song.mid", demo_song());
        std::vector<std::string> args = {"--song",    (dir.path() / "song.mid").string(),
                                         "--board",   "adlib",
                                         "--seconds", "1",
                                         "--offline", "-q",
                                         option,      "-"};
        if (std::string(option) == "--render") args.insert(args.end(), {"--render-format", "wav"});
        test_program::OnTerminal terminal(args);
        EXPECT_TRUE(terminal.read_until(
            "'-': it is a terminal, and binary data is not written to one (redirect it to a file "
            "or a pipe)"))
            << option;
        const int status = terminal.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << option << " " << status;
    }
}

// --- The commit group ---

// The render's folder removed during the run: no name changes (the port log
// had replaced its file and the MIDI capture been made), no temporary stays.
TEST(CommitGroup, AFolderRemovedDuringTheRunLeavesEveryNameAsItWas) {
    TempDir dir;
    dir.write("song.mid", demo_song());
    fs::create_directory(dir.path() / "r");
    std::ofstream(dir.path() / "p.log") << "old";
    test_program::Running program(
        {"--song", (dir.path() / "song.mid").string(), "--board", "adlib", "--seconds", "3600",
         "--offline", "-q", "--render", (dir.path() / "r" / "x.wav").string(), "--port-log",
         (dir.path() / "p.log").string(), "--capture-midi", (dir.path() / "m.mid").string()});
    ASSERT_TRUE(program.read_until("RESELECT"));
    fs::remove_all(dir.path() / "r");
    program.signal(SIGINT); // stops as "1" does: the outputs are finished
    EXPECT_EQ(program.wait(), 128 + SIGINT);
    EXPECT_EQ(program.err(), "kestravon: cannot write render file '" +
                                 (dir.path() / "r" / "x.wav").string() +
                                 "': No such file or directory (its folder was removed during "
                                 "the run)\n");
    EXPECT_EQ(test_program::read_file(dir.path() / "p.log"), "old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"p.log", "song.mid"}));
}

// An output's folder renamed during the run gets the file there, and no
// temporary stays (58 MB were left behind for 300 s).
TEST(CommitGroup, AFolderRenamedDuringTheRunGetsItsFileAndNoTemporary) {
    TempDir dir;
    dir.write("song.mid", demo_song());
    fs::create_directory(dir.path() / "before");
    test_program::Running program({"--song", (dir.path() / "song.mid").string(), "--board", "adlib",
                                   "--seconds", "3600", "--offline", "-q", "--render",
                                   (dir.path() / "before" / "x.wav").string()});
    ASSERT_TRUE(program.read_until("RESELECT"));
    fs::rename(dir.path() / "before", dir.path() / "after");
    program.signal(SIGINT);
    EXPECT_EQ(program.wait(), 128 + SIGINT) << program.err();
    EXPECT_EQ(names_in(dir.path() / "after"), std::vector<std::string>{"x.wav"});
    EXPECT_GT(fs::file_size(dir.path() / "after" / "x.wav"), 44u);
}

struct LinkCase {
    const char* name;
    const char* link_to; // where link.out points
    int status;
    const char* written; // the file that gets the output; null: none
};

class OutputLink : public ::testing::TestWithParam<LinkCase> {};

// A dangling link is written through as a shell's ">" writes: the target
// gets the file, the link stays (it was replaced by a regular file). A
// link into a missing folder is an error, before the run.
TEST_P(OutputLink, IsWrittenThroughOrRefused) {
    const LinkCase& c = GetParam();
    for (const char* option : {"--port-log", "--render", "--capture-opl", "--capture-midi"}) {
        TempDir dir;
        dir.write("song.mid", demo_song());
        fs::create_directory(dir.path() / "sub");
        fs::create_symlink(c.link_to, dir.path() / "link.wav");
        const auto r = test_program::run({"--song", "song.mid", "--board", "adlib", "--seconds",
                                          "1", "--offline", "-q", option, "link.wav"},
                                         "", dir.path());
        EXPECT_EQ(r.exit_status, c.status) << option << ": " << r.err;
        EXPECT_TRUE(fs::is_symlink(dir.path() / "link.wav")) << option;
        if (c.written != nullptr) {
            EXPECT_GT(fs::file_size(dir.path() / c.written), 0u) << option;
        } else {
            EXPECT_EQ(r.err,
                      "kestravon: cannot create " +
                          std::string(std::string(option) == "--port-log"      ? "port log"
                                      : std::string(option) == "--render"      ? "render file"
                                      : std::string(option) == "--capture-opl" ? "VGM capture"
                                                                               : "MIDI capture") +
                          " 'link.wav': No such file or directory (it is a link to "
                          "'missing/x.wav', in a folder that does not exist)\n");
        }
        for (const std::string& name : names_in(dir.path() / "sub"))
            EXPECT_NE(name[0], '.') << option << ": a temporary stays";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputLink,
                         ::testing::Values(LinkCase{"Dangling", "sub/x.wav", 0, "sub/x.wav"},
                                           LinkCase{"IntoAMissingFolder", "missing/x.wav", 1,
                                                    nullptr}),
                         rig::FieldName{});

// --- A song file far longer than the driver loads ---

// A sparse song of 4 GiB renders at once (its digest read it whole: 21 s),
// its tag the digest of the bytes loaded and the file's size.
TEST(LongSong, IsReadOnlyAsFarAsTheDriverLoadsAndTheTagSaysSo) {
    TempDir dir;
    const auto song = dir.write("long.mid", demo_song());
    fs::resize_file(song, uint64_t{1} << 32);
    const auto r = test_program::run(
        {"--song", song, "--board", "adlib", "--seconds", "1", "--offline", "--render", "x.wav"},
        "", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    SF_INFO info{};
    SNDFILE* in = sf_open((dir.path() / "x.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(in, nullptr);
    const std::string comment = sf_get_string(in, SF_STR_COMMENT);
    sf_close(in);
    EXPECT_TRUE(comment.ends_with(" (the first 3500 of its 4294967296 bytes, the ones loaded)"))
        << comment;
}

} // namespace
