// The song's facts through the program: --info and --info --json on songs
// made for the purpose, and the warnings a run gives on each board, which
// are the facts' own lines, and none for a song with nothing wrong.
#include "tests/app/program.h"
#include "tests/support/command_output.h"
#include "tests/support/song_files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using rig::notes;
using rig::set_tempo;
using rig::song_file;
using rig::SongTrack;
using rig::TempDir;
using test_program::run;

SongTrack at_tempo(uint32_t bpm, SongTrack body) {
    SongTrack track = {set_tempo(0, bpm)};
    track.insert(track.end(), body.begin(), body.end());
    return track;
}

// The lines of `text` that begin with `prefix`, without it.
std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

struct RunCase {
    const char* name;
    std::vector<uint8_t> file;
    size_t adlib_warnings;  // lines an offline AdLib run gives
    size_t roland_warnings; // and a Roland run (the LAPC-I's dropped notes told as it plays)
    bool restarts = true;   // the dry run finds the pass's end
};

std::vector<RunCase> run_cases() {
    return {
        {"NothingWrong", song_file(0, 96, {at_tempo(160, notes(2, 4, 96))}), 0, 0},
        {"Tempo120", song_file(0, 96, {at_tempo(120, notes(2, 4, 96))}), 1, 1},
        {"Division480", song_file(0, 480, {at_tempo(120, notes(2, 2, 480))}), 1, 1},
        // Its first track has no time: the driver's pass never ends.
        {"Format1", song_file(1, 96, {{set_tempo(0, 160)}, notes(2, 8, 96)}), 1, 1, false},
        {"Channel1", song_file(0, 96, {at_tempo(160, notes(1, 4, 96))}), 1, 1},
        {"Channel4", song_file(0, 96, {at_tempo(160, notes(4, 4, 96))}), 1, 0},
        {"NoteOnVelocity0", song_file(0, 96, {at_tempo(160, notes(2, 4, 96, true))}), 1, 0},
        {"Over3500Bytes", song_file(0, 96, {at_tempo(160, notes(2, 600, 24))}), 1, 1},
    };
}

class SongInfoRun : public ::testing::TestWithParam<RunCase> {};

// The warnings of a run on a board are the lines --info gives for that
// board (the Roland's dropped channel in its own words, at its first note);
// -q silences them all; the JSON reads in Python and holds the same lines.
TEST_P(SongInfoRun, WarnsOnEachBoardWhatInfoTells) {
    const RunCase& c = GetParam();
    TempDir dir;
    const std::string song = dir.write("song.mid", c.file);
    for (const std::string board : {"adlib", "roland"}) {
        SCOPED_TRACE(board);
        const auto info = run({"--info", "--board", board, song});
        ASSERT_EQ(info.exit_status, 0) << info.err;
        EXPECT_EQ(info.err, "");
        const std::vector<std::string> told = lines_after(info.out, "warning: ");
        EXPECT_EQ(told.size(), board == "adlib" ? c.adlib_warnings : c.roland_warnings) << info.out;

        // A render, so that the Roland's synthesiser plays and drops its notes.
        const std::string render = (dir.path() / "out.wav").string();
        const auto r = run(
            {"--song", song, "--board", board, "--offline", "--seconds", "1", "--render", render});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const std::vector<std::string> warned = lines_after(r.err, "kestravon: warning: ");
        EXPECT_EQ(warned.size(), told.size()) << r.err;
        for (const std::string& line : warned) {
            const bool in_info = std::find(told.begin(), told.end(), line) != told.end();
            const bool dropped_note =
                line.find("which the LAPC-I leaves silent (its parts") != std::string::npos;
            EXPECT_TRUE(in_info || dropped_note) << line;
        }
        const auto quiet =
            run({"--song", song, "--board", board, "--offline", "--seconds", "1", "-q"});
        EXPECT_EQ(quiet.err, "");

        const auto json = run({"--info", "--json", "--board", board, song});
        ASSERT_EQ(json.exit_status, 0) << json.err;
        const std::string json_file = dir.write("facts.json", {json.out.begin(), json.out.end()});
        const auto read = rig::run_command(
            "python3 -c 'import json,sys; f=json.load(open(sys.argv[1])); "
            "print(len(f[\"warnings\"])); print(f[\"pass_seconds\"][sys.argv[2]] is not None)' " +
            json_file + " " + board);
        ASSERT_TRUE(read.ok) << read.output << json.out;
        EXPECT_EQ(read.output,
                  std::to_string(told.size()) + (c.restarts ? "\nTrue\n" : "\nFalse\n"))
            << json.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Songs, SongInfoRun, ::testing::ValuesIn(run_cases()),
                         [](const ::testing::TestParamInfo<RunCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(SongInfo, OfTheDemoSongTellsTheDriversTimingAndTheChannelsOfEachBoard) {
    const std::string demo = KESTRAVON_SOURCE_DIR "/songs/vorlek.mid";
    const auto r = run({"--info", demo});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("Standard MIDI File, format 0, 1 track"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("written at 96 ticks a quarter note, tempo 160"), std::string::npos);
    EXPECT_NE(r.out.find("9216 ticks, 36.0 s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("AdLib: song 1 plays channel 2; of the song's channels it sounds 2\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("of the song's channels it sounds 2 to 5 and 10"), std::string::npos);
    EXPECT_NE(r.out.find("system exclusive: 1 message, 13 bytes"), std::string::npos);
    const auto song0 = run({"--info", "--song-number", "0", demo});
    EXPECT_NE(song0.out.find(
                  "AdLib: song 0 plays channels 2 and 3; of the song's channels it sounds 2 and 3"),
              std::string::npos)
        << song0.out;
}

TEST(SongInfo, RefusesWhatItCannotReadAndJsonWithoutInfo) {
    TempDir dir;
    const auto missing = run({"--info", (dir.path() / "none.mid").string()});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "kestravon: cannot open song file '" +
                               (dir.path() / "none.mid").string() +
                               "': No such file or directory\n");
    const auto json = run({"--json", (dir.path() / "none.mid").string()});
    EXPECT_EQ(json.exit_status, 2);
    EXPECT_EQ(json.err.rfind("kestravon: --json goes with --info\n", 0), 0U) << json.err;
}

} // namespace
