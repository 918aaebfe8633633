// The facts of song files made for the purpose: each file read as its
// author wrote it and as the driver plays it, the JSON of those facts, and
// the warnings on either board, including the file that gets none.
#include "run/song_facts.h"

#include "tests/support/song_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using player::Board;
using player::WarningKind;
using rig::notes;
using rig::set_tempo;
using rig::song_file;
using rig::SongTrack;

// A track of the driver's own timing with `body` after its Set Tempo 160.
SongTrack at_160(SongTrack body) {
    SongTrack track = {set_tempo(0, 160)};
    track.insert(track.end(), body.begin(), body.end());
    return track;
}

// The query of a run on `board` (none: the board question is asked).
player::SongQuery query_of(std::optional<Board> board, uint8_t song_number = 1,
                           outputs::SynthMap map = outputs::SynthMap::mt32) {
    player::SongQuery q;
    q.path = "x.mid";
    q.board = board;
    q.song_number = song_number;
    q.synth_map = map;
    return q;
}

struct FactsCase {
    const char* name;
    std::vector<uint8_t> file;
    uint8_t song_number;
    std::vector<WarningKind> adlib;  // the warnings on the AdLib, in order
    std::vector<WarningKind> roland; // on the Roland
    const char* json_part;           // a piece of the JSON the facts must hold
};

std::vector<WarningKind> kinds(const player::SongFacts& facts) {
    std::vector<WarningKind> out;
    for (const player::SongWarning& w : facts.warnings) out.push_back(w.kind);
    return out;
}

// Over the song buffer: 600 notes of 8 bytes each on channel 2.
std::vector<uint8_t> long_song() {
    return song_file(0, 96, {at_160(notes(2, 600, 24))});
}

std::vector<FactsCase> facts_cases() {
    using K = WarningKind;
    return {
        {"NothingWrong",
         song_file(0, 96, {at_160(notes(2, 4, 96))}),
         1,
         {},
         {},
         "\"speed_factor\": 1.0004"},
        {"Tempo120",
         song_file(0, 96, {{set_tempo(0, 120), notes(2, 1, 96)[0], notes(2, 1, 96)[1]}}),
         1,
         {K::timing},
         {K::timing},
         "\"tempos_bpm\": [120.000]"},
        {"Division480",
         song_file(0, 480, {{set_tempo(0, 120), notes(2, 1, 480)[0], notes(2, 1, 480)[1]}}),
         1,
         {K::timing},
         {K::timing},
         "\"speed_factor\": 0.2668"},
        {"NoTempoAtTheDriversDivision",
         song_file(0, 96, {notes(2, 2, 96)}),
         1,
         {},
         {},
         "\"tempos_bpm\": []"},
        {"NoTempoAt192",
         song_file(0, 192, {notes(2, 2, 192)}),
         1,
         {K::timing},
         {K::timing},
         "\"division\": {\"ticks_per_quarter\": 192}"},
        {"Format1",
         song_file(1, 96, {{set_tempo(0, 160)}, notes(2, 8, 96)}),
         1,
         {K::other_tracks},
         {K::other_tracks},
         "\"other_track_notes\": 8"},
        {"ChannelTheAdLibLeavesSilent",
         song_file(0, 96, {at_160(notes(4, 4, 96))}),
         1,
         {K::channels},
         {},
         "\"sounds_channels\": []"},
        {"ChannelNeitherBoardPlays",
         song_file(0, 96, {at_160(notes(1, 4, 96))}),
         1,
         {K::channels},
         {K::channels},
         "\"plays_channels\": [2, 3, 4, 5, 6, 7, 8, 9, 10]"},
        {"SomeNotesSilent",
         song_file(0, 96, {at_160(rig::joined({notes(2, 2, 96), notes(5, 2, 96)}))}),
         1,
         {K::channels},
         {},
         "\"sounds_channels\": [2]"},
        {"SongZeroPlaysChannelThree",
         song_file(0, 96, {at_160(notes(3, 2, 96))}),
         0,
         {},
         {},
         "\"by_song_number\": {\"0\": {\"plays_channels\": [2, 3], \"sounds_channels\": [3]}, "
         "\"1\": {\"plays_channels\": [2], \"sounds_channels\": []}}"},
        {"NoteOnVelocity0",
         song_file(0, 96, {at_160(notes(2, 4, 96, true))}),
         1,
         {K::zero_velocity},
         {},
         "\"velocity_0_note_ons\": 4"},
        {"Velocity0OnASilentChannel",
         song_file(0, 96, {at_160(notes(6, 4, 96, true))}),
         1,
         {K::channels},
         {},
         "\"channel\": 6"},
        {"Over3500Bytes", long_song(), 1, {K::cut}, {K::cut}, "\"loaded_bytes\": 3500"},
        {"NotAMidiFile",
         {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 0, 0, 0, 0},
         1,
         {K::not_midi},
         {K::not_midi},
         "\"standard_midi_file\": false"},
    };
}

class SongFactsOf : public ::testing::TestWithParam<FactsCase> {};

TEST_P(SongFactsOf, EachFileGetsItsFactsItsJsonAndTheWarningsOfEachBoard) {
    const FactsCase& c = GetParam();
    player::SongQuery query = query_of(Board::adlib, c.song_number);
    const player::SongFacts adlib = player::song_facts(c.file, query);
    EXPECT_EQ(kinds(adlib), c.adlib);
    query.board = Board::roland;
    const player::SongFacts roland = player::song_facts(c.file, query);
    EXPECT_EQ(kinds(roland), c.roland);
    for (const player::SongWarning& w : roland.warnings) {
        EXPECT_EQ(w.text.find('\n'), std::string::npos) << w.text;
        EXPECT_EQ(w.text.rfind("song file 'x.mid' ", 0), 0U) << w.text;
    }
    const std::string json = player::facts_json(adlib, {});
    EXPECT_NE(json.find(c.json_part), std::string::npos) << json;
    EXPECT_EQ(json.back(), '\n');
    // Without a board both boards' warnings come, each once.
    query.board.reset();
    const player::SongFacts both = player::song_facts(c.file, query);
    size_t expected = c.adlib.size() + c.roland.size();
    for (const WarningKind k : c.adlib)
        if (k != WarningKind::channels && k != WarningKind::zero_velocity) --expected;
    EXPECT_EQ(both.warnings.size(), expected);
}

INSTANTIATE_TEST_SUITE_P(Songs, SongFactsOf, ::testing::ValuesIn(facts_cases()),
                         [](const ::testing::TestParamInfo<FactsCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(SongFacts, JsonNamesAFileWhoseNameIsNotUtf8InUtf8) {
    // JSON is UTF-8 text: a name's bytes that are not UTF-8 read as Latin-1,
    // as in the tags, and a control character is escaped.
    player::SongQuery query = query_of(Board::adlib);
    query.path = "caf\xE9\x01\xC3\xA9.mid";
    const std::string json = player::facts_json(
        player::song_facts(song_file(0, 96, {at_160(notes(2, 1, 96))}), query), {});
    EXPECT_NE(json.find("\"file\": \"caf\xC3\xA9\\u0001\xC3\xA9.mid\""), std::string::npos) << json;
}

TEST(SongFacts, AnSmpteDivisionCountsFramesASecondAnd29IsDropFrame) {
    struct Case {
        uint16_t division;
        double ticks_per_second;
    };
    for (const Case c :
         {Case{0xE728, 25 * 40.0}, Case{0xE350, 29.97 * 80}, Case{0xE250, 30 * 80.0}}) {
        // Two notes of 1000 ticks each.
        const player::SongFacts facts = player::song_facts(
            song_file(0, c.division, {notes(2, 2, 1000)}), query_of(Board::adlib));
        EXPECT_NEAR(facts.written_seconds, 2000 / c.ticks_per_second, 1e-9) << c.division;
        EXPECT_NEAR(facts.speed_factor, player::driver_tick_hz() / c.ticks_per_second, 1e-9)
            << c.division;
    }
}

TEST(SongFacts, TellTheSpeedTheWayItSoundsInTheProgramsWords) {
    const auto at_120 =
        song_file(0, 96, {{set_tempo(0, 120), notes(2, 1, 96)[0], notes(2, 1, 96)[1]}});
    const auto at_480 =
        song_file(0, 480, {{set_tempo(0, 120), notes(2, 1, 480)[0], notes(2, 1, 480)[1]}});
    const player::SongQuery query = query_of(Board::adlib);
    EXPECT_EQ(player::song_facts(at_120, query).warnings.at(0).text,
              "song file 'x.mid' is written at 96 ticks a quarter note and tempo 120; the driver "
              "plays every song at 96 ticks a quarter note and tempo 160, 1.33 times faster");
    EXPECT_EQ(player::song_facts(at_480, query).warnings.at(0).text,
              "song file 'x.mid' is written at 480 ticks a quarter note and tempo 120; the driver "
              "plays every song at 96 ticks a quarter note and tempo 160, 3.75 times slower");
}

TEST(SongFacts, NameTheSilentChannelsAndTheHangingNotes) {
    const auto song =
        song_file(0, 96, {at_160(rig::joined({notes(2, 3, 96, true), notes(1, 1, 96)}))});
    const player::SongFacts facts = player::song_facts(song, query_of(Board::adlib));
    ASSERT_EQ(facts.warnings.size(), 2U);
    EXPECT_EQ(facts.warnings[0].text,
              "song file 'x.mid' has notes on MIDI channel 1, which the AdLib's song 1 leaves "
              "silent (it plays channel 2)");
    EXPECT_EQ(facts.warnings[1].text,
              "song file 'x.mid' ends notes on MIDI channel 2 with a Note On of velocity 0 (3), "
              "which the AdLib starts as a note: its notes hang");
    const player::SongFacts gm =
        player::song_facts(song, query_of(Board::roland, 1, outputs::SynthMap::gm));
    EXPECT_TRUE(gm.warnings.empty()) << gm.warnings.at(0).text;
}

TEST(SongFacts, CountWhatTheSongBufferCutsOff) {
    const auto song = long_song();
    const player::SongFacts facts = player::song_facts(song, query_of(std::nullopt));
    EXPECT_EQ(facts.file_bytes, song.size());
    EXPECT_EQ(facts.loaded_bytes, player::SONG_BUFFER_BYTES);
    // The bytes after the header and Set Tempo hold 8 a note; what the
    // driver reads of the buffer holds the rest.
    const uint32_t played = facts.channels[1].note_ons;
    EXPECT_GT(played, 400U);
    EXPECT_EQ(played + facts.cut_notes, 600U);
    EXPECT_EQ(facts.warnings.at(0).text, "song file 'x.mid' is " + std::to_string(song.size()) +
                                             " bytes; only the first 3500 were loaded");
}

TEST(SongFacts, ReadTheTrackAsTheDriverDoes) {
    // The track's length field says 3: the bytes consumed from the first
    // delta time reach it with the program change, so the driver restarts
    // there, before the note behind it.
    std::vector<uint8_t> song =
        song_file(0, 96, {{{0, {0xC1, 0x05}}, {0, {0x91, 60, 100}}, {96, {0x81, 60, 0}}}});
    song[21] = 3; // the track length's low byte
    const player::SongFacts facts = player::song_facts(song, query_of(std::nullopt));
    EXPECT_EQ(facts.channels[1].note_ons, 0U);
    // A Set Tempo of length 5 skips only three of its bytes: the next delta
    // time is read from its fourth.
    std::vector<uint8_t> odd =
        song_file(0, 96, {{{0, {0xFF, 0x51, 0x05, 0x07, 0xA1, 0x20, 0x00, 0x91, 0x3C, 0x64}}}});
    const player::SongFacts odd_facts = player::song_facts(odd, query_of(std::nullopt));
    EXPECT_EQ(odd_facts.channels[1].note_ons, 1U);
}

TEST(SongFacts, APassLastsWhatTheDryRunFinds) {
    // Four quarter notes: 384 ticks at the driver's 256.10 Hz.
    const auto song = song_file(0, 96, {at_160(notes(2, 4, 96))});
    const player::SongFacts facts = player::song_facts(song, query_of(std::nullopt));
    EXPECT_EQ(facts.pass_ticks, 384U);
    EXPECT_NEAR(facts.pass_seconds_estimate, 384 / player::driver_tick_hz(), 1e-9);
    for (const Board board : {Board::adlib, Board::roland}) {
        const std::optional<double> seconds =
            player::song_pass_seconds(song, query_of(std::nullopt), board);
        ASSERT_TRUE(seconds.has_value());
        // The stop comes at the first key test after the restart.
        EXPECT_NEAR(*seconds, facts.pass_seconds_estimate, 0.02);
    }
}

TEST(SongFacts, AHostGetsTheWarningsAndTheJsonAsText) {
    const auto song = song_file(0, 96, {at_160(notes(1, 2, 96))});
    const player::SongReport report = player::song_report(song, query_of(std::nullopt));
    ASSERT_EQ(report.warnings.size(), 2U); // the AdLib's and the LAPC-I's
    EXPECT_NE(report.json.find("\"pass_seconds\": {\"adlib\": 0.7"), std::string::npos)
        << report.json;
    EXPECT_NE(report.json.find(report.warnings[1]), std::string::npos);
}

} // namespace
