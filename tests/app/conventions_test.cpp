// The command line as a user meets it, through the program on a pipe and on a
// pseudo-terminal: a song or effect file that cannot be loaded is refused
// before the dialogue and before any output is opened, leaving every file as
// it was; the song as a plain argument; the short options; the warnings; the
// synthesiser's rate limit as a usage error.
#include "live_program.h"
#include "program.h"

#include "tests/support/param_names.h"
#include "tests/support/pc_rig.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rig::names_in;
using rig::TempDir;
using test_program::read_file;

// One track at 96 ticks a quarter: a Program Change and two short notes on
// MIDI channel `channel` (0..15), then the end of the track.
std::vector<uint8_t> song_on(uint8_t channel) {
    const auto on = static_cast<uint8_t>(0x90 | channel);
    const auto program = static_cast<uint8_t>(0xC0 | channel);
    return rig::smf({0x00, program, 0x05, 0x00, on, 0x3C, 0x64, 0x30, on,   0x3C, 0x00, 0x00,
                     on,   0x40,    0x64, 0x30, on, 0x40, 0x00, 0x00, 0xFF, 0x2F, 0x00});
}
const std::vector<uint8_t> kSong = song_on(1); // MIDI channel 2: an LAPC-I part

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A folder with song.mid, an old output file old.log and a sub-folder.
struct Folder {
    Folder() {
        dir.write("song.mid", kSong);
        dir.write("old.log", {'k', 'e', 'p', 't', '\n'});
        fs::create_directory(dir.path() / "sub");
    }
    TempDir dir;
};

live_program::Outcome run_in(const Folder& folder, const std::vector<std::string>& args,
                             bool on_terminal) {
    live_program::Setup setup;
    setup.args = args;
    setup.cwd = folder.dir.path().string();
    setup.stderr_on_terminal = on_terminal;
    setup.stdout_on_terminal = on_terminal;
    return live_program::run(setup);
}

// --- A song or effect file that cannot be loaded: refused before anything ---

struct RefusedCase {
    const char* name;
    std::vector<std::string> args; // run in a Folder
    const char* message;           // the one line on standard error
};

class RefusedInput : public ::testing::TestWithParam<std::tuple<RefusedCase, bool>> {};

TEST_P(RefusedInput, SaysWhichFileAndWhyBeforeTheDialogueAndLeavesEveryFileAsItWas) {
    const auto& [c, on_terminal] = GetParam();
    Folder folder;
    const auto before = names_in(folder.dir.path());
    const auto r = run_in(folder, c.args, on_terminal);
    EXPECT_EQ(r.exit_status, 1) << r.err << r.terminal;
    std::string line = std::string("kestravon: ") + c.message + "\n";
    if (const size_t at = line.find("FOLDER"); at != std::string::npos)
        line.replace(at, 6, std::filesystem::canonical(folder.dir.path()).string());
    if (on_terminal) {
        EXPECT_NE(r.terminal.find(line), std::string::npos) << r.terminal;
        EXPECT_EQ(r.terminal.find("select which board"), std::string::npos) << r.terminal;
    } else {
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(r.out, "") << "no dialogue";
    }
    EXPECT_EQ(names_in(folder.dir.path()), before) << "nothing created";
    EXPECT_EQ(read_file(folder.dir.path() / "old.log"), "kept\n");
    EXPECT_EQ(read_file(folder.dir.path() / "song.mid"), std::string(kSong.begin(), kSong.end()));
}

const std::vector<std::string> kLongRender = {"--board",   "adlib",      "--offline",
                                              "--seconds", "3600",       "--render",
                                              "x.flac",    "--port-log", "old.log"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedInput,
    ::testing::Combine(
        ::testing::Values(
            RefusedCase{"MissingSong", with({"--song", "typo.mid"}, kLongRender),
                        "cannot open song file 'typo.mid': No such file or directory"},
            RefusedCase{"MissingSongAsArgument", with({"typo.mid"}, kLongRender),
                        "cannot open song file 'typo.mid': No such file or directory"},
            RefusedCase{"NoSongInTheFolder",
                        {"--song-number", "1"},
                        "cannot open song file 'vorlek.mid': No such file or directory (looked "
                        "for in the current folder, 'FOLDER'; name the song with --song FILE)"},
            RefusedCase{"SongIsAFolder", with({"--song", "sub"}, kLongRender),
                        "cannot open song file 'sub': it is a directory, and only a regular file "
                        "can be loaded"},
            RefusedCase{"MissingEffectFile",
                        {"--song", "song.mid", "--fx", "nofx.bin", "--board", "roland", "--offline",
                         "--seconds", "1", "--capture-midi", "old.log"},
                        "cannot open effect file 'nofx.bin': No such file or directory"}),
        ::testing::Bool()),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).name) +
               (std::get<1>(p.param) ? "OnATerminal" : "OnAPipe");
    });

TEST(RefusedInput, WithoutFxAMissing0SaysNothing) {
    Folder folder;
    const auto r =
        run_in(folder, {"song.mid", "--board", "roland", "--offline", "--seconds", "1"}, false);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("effect"), std::string::npos) << r.err;
}

// --- The song as a plain argument ---

TEST(PlainArgument, IsTheSongAsWithSongAndOnlyOneIsTaken) {
    Folder folder;
    const std::vector<std::string> run = {"--board", "adlib", "--offline", "--seconds", "2"};
    const auto by_option =
        run_in(folder, with(with({"--song", "song.mid"}, run), {"--port-log", "a.log"}), false);
    const auto by_argument =
        run_in(folder, with(with(run, {"--port-log", "b.log"}), {"song.mid"}), false);
    ASSERT_EQ(by_option.exit_status, 0) << by_option.err;
    ASSERT_EQ(by_argument.exit_status, 0) << by_argument.err;
    EXPECT_EQ(by_argument.out, by_option.out);
    const std::string log = read_file(folder.dir.path() / "a.log");
    EXPECT_GT(log.size(), 1000u);
    EXPECT_EQ(read_file(folder.dir.path() / "b.log"), log);

    const auto two = run_in(folder, with(run, {"song.mid", "other.mid"}), false);
    EXPECT_EQ(two.exit_status, 2);
    EXPECT_EQ(two.err, "kestravon: unexpected argument 'other.mid': kestravon plays one song\n"
                       "Try 'kestravon --help'.\n");
    const auto both = run_in(folder, with(run, {"--song", "song.mid", "song.mid"}), false);
    EXPECT_EQ(both.exit_status, 2);
    EXPECT_NE(both.err.find("the song is named twice"), std::string::npos) << both.err;
}

// --- Each short option is its long one ---

struct ShortCase {
    const char* name;
    const char* short_option;
    const char* long_option;
    std::vector<std::string> run; // the rest of the command line, in a Folder
    const char* shows;            // in the output of both
};

class ShortOption : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortOption, DoesWhatItsLongOptionDoes) {
    const ShortCase& c = GetParam();
    Folder folder;
    const auto by_short = run_in(folder, with({c.short_option}, c.run), false);
    const auto by_long = run_in(folder, with({c.long_option}, c.run), false);
    EXPECT_EQ(by_short.exit_status, 0) << by_short.err;
    EXPECT_EQ(by_short.exit_status, by_long.exit_status);
    EXPECT_EQ(by_short.out, by_long.out);
    EXPECT_EQ(by_short.err, by_long.err);
    EXPECT_NE((by_short.out + by_short.err).find(c.shows), std::string::npos)
        << by_short.out << by_short.err;
}

// Song number 2 on the AdLib has a warning; --quiet leaves only errors.
const std::vector<std::string> kWarnedRun = {"song.mid", "--board",   "adlib",     "--song-number",
                                             "2",        "--offline", "--seconds", "1"};

INSTANTIATE_TEST_SUITE_P(
    Options, ShortOption,
    ::testing::Values(ShortCase{"Version", "-V", "--version", {}, "kestravon 0.1.0\n"},
                      ShortCase{"Help", "-h", "--help", {}, "Usage: kestravon [OPTION]... [SONG]"},
                      ShortCase{"Quiet", "-q", "--quiet", kWarnedRun, "PLAYING  ADLIB"},
                      ShortCase{"Verbose", "-v", "--verbose", kWarnedRun, "chip core: kestravon"}),
    rig::FieldName{});

TEST(ShortOption, QuietSaysNothingButErrorsAndVerboseSaysWhatTheDriverDoes) {
    Folder folder;
    const auto plain = run_in(folder, kWarnedRun, false);
    EXPECT_NE(plain.err.find("warning: song number 2"), std::string::npos) << plain.err;
    EXPECT_EQ(run_in(folder, with({"-q"}, kWarnedRun), false).err, "");
    const auto verbose = run_in(folder, with({"-v", "--render", "v.wav"}, kWarnedRun), false);
    ASSERT_EQ(verbose.exit_status, 0) << verbose.err;
    for (const char* says :
         {"kestravon: song file 'song.mid' loaded for \"vorlek.mid\" (", "kestravon: board: AdLib",
          "kestravon: chip core: kestravon", "kestravon: rate: 48000 Hz",
          "kestravon: soundfont: ", "warning: song number 2"})
        EXPECT_NE(verbose.err.find(says), std::string::npos) << says << "\n" << verbose.err;
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

class OptionUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(OptionUsage, SaysWhatTheOptionTakesInOneLine) {
    Folder folder;
    const auto r = run_in(folder, GetParam().args, false);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err,
              std::string("kestravon: ") + GetParam().message + "\nTry 'kestravon --help'.\n");
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionUsage,
    ::testing::Values(UsageCase{"NeedsAValue", {"--song"}, "--song needs a value: a file name"},
                      UsageCase{"TakesNoValue", {"--verbose=yes"}, "--verbose takes no value"},
                      UsageCase{"ShortTakesNoValue", {"-q=1"}, "-q takes no value"},
                      UsageCase{"UnknownShort", {"-x"}, "unknown option '-x'"}),
    rig::FieldName{});

// The new options' bad values: one line and a usage error, before anything
// is written. `message` is the line's start after "kestravon: ".
struct BadValueCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

class BadValue : public ::testing::TestWithParam<BadValueCase> {};

TEST_P(BadValue, IsOneLineAndAUsageErrorAndNothingIsWritten) {
    Folder folder;
    const auto before = names_in(folder.dir.path());
    std::vector<std::string> args = {"song.mid", "--render", "r.wav", "--port-log", "p.log"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const auto r = run_in(folder, args, false);
    EXPECT_EQ(r.exit_status, 2);
    const std::string start = std::string("kestravon: ") + GetParam().message;
    EXPECT_EQ(r.err.rfind(start, 0), 0U) << r.err;
    EXPECT_EQ(count_of(r.err, "\n"), 2U) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nTry 'kestravon --help'.\n")) << r.err;
    EXPECT_EQ(names_in(folder.dir.path()), before);
    EXPECT_TRUE(fs::is_empty(folder.dir.path() / "sub"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadValue,
    ::testing::Values(
        BadValueCase{"UnknownVoice",
                     {"--board", "adlib", "--offline", "--seconds", "1", "--mute", "2,kick"},
                     "--mute takes the AdLib's voices 1 to 9, bass-drum, snare, tom, cymbal, "
                     "hi-hat, not 'kick'\n"},
        BadValueCase{"NoSuchMelodicVoice",
                     {"--board", "adlib", "--offline", "--seconds", "1", "--solo", "12"},
                     "--solo takes the AdLib's voices 1 to 9, bass-drum, snare, tom, cymbal, "
                     "hi-hat, not '12'\n"},
        BadValueCase{"NoRhythmVoiceOnTheRoland",
                     {"--board", "roland", "--offline", "--seconds", "1", "--solo", "snare"},
                     "--solo takes the Roland's MIDI channels 1 to 16, not 'snare'\n"},
        BadValueCase{"UnknownNameLive",
                     {"--seconds", "1", "--mute", "0"},
                     "--mute takes the AdLib's voices 1 to 9, bass-drum, snare, tom, cymbal, "
                     "hi-hat, or the Roland's MIDI channels 1 to 16, not '0'\n"},
        BadValueCase{"StartPastTheEnd",
                     {"--board", "adlib", "--offline", "--passes", "1", "--start", "100"},
                     "--start 100: the start is past the end: the song's 1 pass ends at "},
        BadValueCase{"StemsFolderMissing",
                     {"--board", "adlib", "--offline", "--seconds", "1", "--stems", "none"},
                     "--stems 'none': No such file or directory\n"},
        BadValueCase{"StemsFolderIsAFile",
                     {"--board", "adlib", "--offline", "--seconds", "1", "--stems", "old.log"},
                     "--stems 'old.log': not a folder\n"},
        BadValueCase{"StemsLive",
                     {"--board", "adlib", "--seconds", "1", "--stems", "sub"},
                     "--stems needs --offline: the stems are rendered files\n"},
        BadValueCase{"StemsOnACoreThatCannotSeparateVoices",
                     {"--board", "adlib", "--offline", "--seconds", "1", "--emulator", "ken",
                      "--stems", "sub"},
                     "--stems on the AdLib need a chip core that sounds its voices apart, "
                     "kestravon, nuked or dosbox, not ken\n"},
        BadValueCase{"StartWithAMidiPort",
                     {"--board", "roland", "--start", "2", "--midi-out", "any"},
                     "--start plays the embedded synthesiser: a MIDI port would get the run-up's "
                     "notes all at once\n"}),
    rig::FieldName{});

// A stems folder the runner may not write to (as a user who is not root:
// root writes anywhere).
TEST(BadValue, AStemsFolderThatCannotBeWrittenIsAUsageErrorAndNothingIsWritten) {
    Folder folder;
    // A folder without write permission; root may write to any such, so as
    // root the kernel's sysctl folder, which takes no new file from anyone.
    const bool root = ::geteuid() == 0;
    const std::string stems = root ? "/proc/sys" : "sub";
    if (!root)
        fs::permissions(folder.dir.path() / "sub", fs::perms::owner_read | fs::perms::owner_exec);
    const auto r = run_in(folder,
                          {"song.mid", "--board", "adlib", "--offline", "--seconds", "1",
                           "--render", "r.wav", "--stems", stems},
                          false);
    if (!root) fs::permissions(folder.dir.path() / "sub", fs::perms::owner_all);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "kestravon: --stems '" + stems +
                         "': cannot be written: Permission denied\nTry "
                         "'kestravon --help'.\n");
    EXPECT_FALSE(fs::exists(folder.dir.path() / "r.wav"));
}

// --- Warnings ---

struct WarningCase {
    const char* name;
    uint8_t channel; // the song's notes, 0..15
    std::vector<std::string> options;
    bool warned;
};

class MapWarning : public ::testing::TestWithParam<WarningCase> {};

TEST_P(MapWarning, ComesOnceForNotesOnAChannelTheLapcLeavesSilent) {
    const WarningCase& c = GetParam();
    Folder folder;
    folder.dir.write("song.mid", song_on(c.channel));
    const auto r = run_in(
        folder,
        with({"song.mid", "--board", "roland", "--offline", "--seconds", "2", "--render", "r.wav"},
             c.options),
        false);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string warning =
        "kestravon: warning: the song plays notes on MIDI channel " +
        std::to_string(c.channel + 1) +
        ", which the LAPC-I leaves silent (its parts listen on 2 to 10); --synth-map gm "
        "plays every channel\n";
    EXPECT_EQ(count_of(r.err, warning), c.warned ? 1u : 0u) << r.err;
    if (!c.warned) {
        EXPECT_EQ(r.err.find("LAPC-I"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MapWarning,
                         ::testing::Values(WarningCase{"Channel1", 0, {}, true},
                                           WarningCase{"Channel11", 10, {}, true},
                                           WarningCase{"Channel16", 15, {}, true},
                                           WarningCase{"Channel2", 1, {}, false},
                                           WarningCase{"Channel10", 9, {}, false},
                                           WarningCase{"UnderGm", 0, {"--synth-map", "gm"}, false},
                                           WarningCase{"Quiet", 0, {"-q"}, false}),
                         rig::FieldName{});

// --- The synthesiser's rate limit ---

TEST(RateLimit, ARenderOfTheRolandAboveTheSynthesisersRatesIsAUsageErrorAndCreatesNothing) {
    Folder folder;
    const auto before = names_in(folder.dir.path());
    const auto r = run_in(folder,
                          {"song.mid", "--board", "roland", "--rate", "192000", "--offline",
                           "--seconds", "1", "--render", "r.wav"},
                          false);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "kestravon: --rate 192000: the Roland's synthesiser plays at 8000 to 96000, "
                     "and a render of the Roland needs it\nTry 'kestravon --help'.\n");
    EXPECT_EQ(names_in(folder.dir.path()), before);
    // The AdLib renders at that rate.
    const auto adlib = run_in(folder,
                              {"song.mid", "--board", "adlib", "--rate", "192000", "--offline",
                               "--seconds", "1", "--render", "a.wav"},
                              false);
    EXPECT_EQ(adlib.exit_status, 0) << adlib.err;
}

// --- Figures without a render ---

TEST(Stats, OfflineWithoutARenderTheSoundIsStillMeasured) {
    Folder folder;
    const auto r = run_in(
        folder, {"song.mid", "--board", "adlib", "--offline", "--seconds", "2", "--stats"}, false);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("no sound measured"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" dBFS"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" LUFS"), std::string::npos) << r.err;
}

} // namespace
