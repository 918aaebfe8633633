// The demo song vorlek.mid: reproducible from its note list, and shaped for
// the driver (first track only, 96 ticks per quarter note at 160 beats per
// minute, the song buffer's size, a clean repeat), for the LAPC-I (an MT-32:
// its channels, its preset numbers, a set-up message of its own) and for the
// AdLib, whose song 1 plays MIDI channel 2 on two voices and whose song 0
// plays channels 2 and 3 on one.
#include "tests/support/smf_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string SONG_DIR = std::string(KESTRAVON_SOURCE_DIR) + "/songs";
const std::string SONG_PATH = SONG_DIR + "/vorlek.mid";

constexpr size_t SONG_BUFFER_BYTES = 3500;
constexpr uint16_t TICKS_PER_QUARTER = 96;
constexpr double BEATS_PER_MINUTE = 160.0;
constexpr uint64_t SONG_TICKS = 32 * 3 * TICKS_PER_QUARTER; // 32 bars of 3/4
constexpr int ADLIB_CHANNEL = 2; // MIDI channel 2, the one the AdLib's song 1 plays
constexpr int ADLIB_VOICES = 2;
constexpr int ADLIB_SONG0_SECOND_CHANNEL = 3; // song 0 plays it with channel 2
// The LAPC-I's parts listen on MIDI channels 2 to 9, its rhythm part on 10.
constexpr int FIRST_PART_CHANNEL = 2;
constexpr int RHYTHM_CHANNEL = 10;
// Without an MPU-401 each byte of a system-exclusive event costs the driver
// 60000 status reads (about 50 ms) on the timer interrupt, on the AdLib too:
// the set-up message must stay short.
constexpr size_t SETUP_MESSAGE_MAX_BYTES = 16;

int channel_of(const smf::Event& e) {
    return (e.bytes[0] & 0x0F) + 1;
}
bool is_note_on(const smf::Event& e) {
    return e.kind == smf::Kind::channel && (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] != 0;
}
bool is_note_end(const smf::Event& e) {
    return e.kind == smf::Kind::channel &&
           ((e.bytes[0] & 0xF0) == 0x80 || ((e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] == 0));
}

// Walks one channel's notes as the AdLib sees them: every Note On starts a
// note, so none may have velocity 0, no note may start twice at once (its
// Note Off could find the wrong voice), and every Note Off must end a
// sounding note. Gives the most notes that sounded at once.
size_t most_notes_ended_by_note_off(const std::vector<smf::Event>& events, int channel) {
    std::multiset<uint8_t> sounding;
    size_t most = 0;
    for (const smf::Event& e : events) {
        if (e.kind != smf::Kind::channel || channel_of(e) != channel) continue;
        const uint8_t kind = e.bytes[0] & 0xF0;
        if (kind == 0x90) {
            EXPECT_NE(e.bytes[2], 0) << "Note On velocity 0 at tick " << e.tick;
            EXPECT_EQ(sounding.count(e.bytes[1]), 0u) << "note twice at tick " << e.tick;
            sounding.insert(e.bytes[1]);
            most = std::max(most, sounding.size());
        } else if (kind == 0x80) {
            const auto it = sounding.find(e.bytes[1]);
            EXPECT_NE(it, sounding.end()) << "Note Off of a silent note at tick " << e.tick;
            if (it != sounding.end()) sounding.erase(it);
        }
    }
    EXPECT_TRUE(sounding.empty()) << "channel " << channel << " leaves notes sounding";
    return most;
}

class Vorlek : public ::testing::Test {
protected:
    void SetUp() override {
        bytes = smf::read_bytes(SONG_PATH);
        song = smf::parse(bytes);
        ASSERT_FALSE(song.tracks.empty());
    }
    const std::vector<smf::Event>& events() const { return song.tracks[0].events; }

    std::vector<uint8_t> bytes;
    smf::File song;
};

TEST(VorlekScript, RunAgainItReproducesTheCommittedSongByteForByte) {
    if (std::system("python3 --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    const std::string out = ::testing::TempDir() + "vorlek_regenerated.mid";
    std::filesystem::remove(out);
    const std::string command =
        "python3 '" + SONG_DIR + "/make_vorlek.py' --output '" + out + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(smf::read_bytes(out), smf::read_bytes(SONG_PATH));
    std::filesystem::remove(out);
}

TEST_F(Vorlek, FitsTheSongBufferWithItsTrackWhereTheDriverLooksForIt) {
    EXPECT_LT(bytes.size(), SONG_BUFFER_BYTES);
    // The driver takes the header to be 14 bytes and the track length from
    // offsets 20 and 21 only.
    EXPECT_EQ(song.header_length, 6u);
    EXPECT_EQ(song.tracks[0].offset, 14u);
    EXPECT_EQ(bytes[18], 0);
    EXPECT_EQ(bytes[19], 0);
    EXPECT_EQ(size_t{bytes[20]} << 8 | bytes[21], bytes.size() - 22);
    EXPECT_EQ(song.division, TICKS_PER_QUARTER);
}

TEST_F(Vorlek, HoldsAllItsMusicInTheFirstTrack) {
    EXPECT_TRUE(song.format == 0 || song.format == 1);
    EXPECT_EQ(song.declared_tracks, song.tracks.size());
    for (size_t t = 1; t < song.tracks.size(); ++t)
        for (const smf::Event& e : song.tracks[t].events)
            EXPECT_NE(e.kind, smf::Kind::channel) << "track " << t << " holds music";
    int notes = 0;
    for (const smf::Event& e : events()) notes += is_note_on(e);
    EXPECT_GT(notes, 100);
}

TEST_F(Vorlek, SetsItsTempoTo160BeatsPerMinuteForOtherPlayers) {
    const smf::Event& first = events().front();
    ASSERT_EQ(first.tick, 0u);
    bool tempo_found = false;
    for (const smf::Event& e : events()) {
        if (e.kind == smf::Kind::meta && e.meta_type == 0x51) {
            EXPECT_EQ(e.tick, 0u);
            EXPECT_EQ(e.bytes, (std::vector<uint8_t>{0x05, 0xB8, 0xD8})); // 375000 us
            tempo_found = true;
        }
    }
    EXPECT_TRUE(tempo_found);
}

TEST_F(Vorlek, UsesRunningStatusAndGivesEveryChannelItsProgramBeforeItsFirstNote) {
    int running = 0;
    std::set<int> programmed;
    std::set<int> played;
    for (const smf::Event& e : events()) {
        if (e.kind != smf::Kind::channel) continue;
        running += e.running_status;
        if ((e.bytes[0] & 0xF0) == 0xC0) programmed.insert(channel_of(e));
        if (is_note_on(e)) {
            EXPECT_TRUE(programmed.count(channel_of(e))) << "channel " << channel_of(e);
            played.insert(channel_of(e));
        }
    }
    EXPECT_GT(running, 100);
    for (int channel : {2, 3, 10}) EXPECT_TRUE(played.count(channel)) << "channel " << channel;
    EXPECT_GE(played.size(), 4u);
}

// The AdLib's song 1 plays channel 2 on two voices and starts a note on every
// Note On, whatever its velocity: the channel must never need a third voice,
// never hold one note twice, and must end its notes with Note Off.
TEST_F(Vorlek, KeepsChannelTwoWithinTheAdLibsTwoVoices) {
    const size_t most = most_notes_ended_by_note_off(events(), ADLIB_CHANNEL);
    EXPECT_LE(most, size_t{ADLIB_VOICES});
    EXPECT_EQ(most, size_t{ADLIB_VOICES}); // it is a two-voice line
}

// The AdLib's song 0 plays channel 3 on the voice of channel 2: it must hold
// music of its own, ended by Note Off as well.
TEST_F(Vorlek, GivesTheAdLibsSongZeroAChannelThreeEndedByNoteOff) {
    int notes = 0;
    for (const smf::Event& e : events())
        notes += is_note_on(e) && channel_of(e) == ADLIB_SONG0_SECOND_CHANNEL;
    EXPECT_GT(notes, 50);
    EXPECT_GE(most_notes_ended_by_note_off(events(), ADLIB_SONG0_SECOND_CHANNEL), 1u);
}

// A Roland DT1 message to the MT-32 (F0 41 10 16 12, address, data, checksum,
// F7) before any channel message: the address, data and checksum bytes sum
// to 0 modulo 128.
TEST_F(Vorlek, OpensWithAShortRolandSetUpMessageForTheMt32) {
    const smf::Event& first = events().front();
    ASSERT_EQ(first.kind, smf::Kind::sysex);
    EXPECT_EQ(first.tick, 0u);
    const std::vector<uint8_t>& m = first.bytes;
    ASSERT_GE(m.size(), 10u) << "header, three address bytes, data, checksum, F7";
    EXPECT_LE(m.size(), SETUP_MESSAGE_MAX_BYTES);
    EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 5),
              (std::vector<uint8_t>{0xF0, 0x41, 0x10, 0x16, 0x12}));
    EXPECT_EQ(m.back(), 0xF7);
    unsigned sum = 0;
    for (size_t i = 1; i + 1 < m.size(); ++i) EXPECT_LT(m[i], 0x80) << "byte " << i;
    for (size_t i = 5; i + 1 < m.size(); ++i) sum += m[i];
    EXPECT_EQ(sum % 128, 0u) << "Roland checksum";
    int sysex_events = 0;
    for (const smf::Event& e : events()) sysex_events += e.kind == smf::Kind::sysex;
    EXPECT_EQ(sysex_events, 1) << "one set-up message";
}

TEST_F(Vorlek, PlaysOnlyOnTheLapcIsPartAndRhythmChannels) {
    std::set<int> used;
    for (const smf::Event& e : events())
        if (e.kind == smf::Kind::channel) used.insert(channel_of(e));
    ASSERT_FALSE(used.empty());
    EXPECT_GE(*used.begin(), FIRST_PART_CHANNEL);
    EXPECT_LE(*used.rbegin(), RHYTHM_CHANNEL);
    EXPECT_TRUE(used.count(RHYTHM_CHANNEL));
}

// Programs as the MT-32 numbers its presets (1 to 128, sent as 0 to 127), each
// the instrument that a General MIDI map plays for it.
struct Part {
    int channel;
    uint8_t program_sent;
    const char* mt32_preset; // and its General MIDI counterpart
};
const Part PARTS[] = {
    {2, 16, "17 Harpsi 1 (General MIDI 7 Harpsichord)"},
    {3, 82, "83 Clarinet 1 (General MIDI 72 Clarinet)"},
    {4, 64, "65 Acou Bass 1 (General MIDI 33 Acoustic Bass)"},
    {5, 48, "49 Str Sect 1 (General MIDI 49 String Ensemble 1)"},
    {10, 0, "rhythm part, no program (General MIDI 1 Standard Kit)"},
};

TEST_F(Vorlek, NamesEachInstrumentByItsMt32PresetNumber) {
    std::map<int, std::vector<uint8_t>> programs;
    for (const smf::Event& e : events())
        if (e.kind == smf::Kind::channel && (e.bytes[0] & 0xF0) == 0xC0)
            programs[channel_of(e)].push_back(e.bytes[1]);
    EXPECT_EQ(programs.size(), std::size(PARTS));
    for (const Part& part : PARTS)
        EXPECT_EQ(programs[part.channel], std::vector<uint8_t>{part.program_sent})
            << "channel " << part.channel << ": " << part.mt32_preset;
}

TEST_F(Vorlek, EndsEveryNoteBeforeEndOfTrackAndRepeatsOnTheBeat) {
    std::map<std::pair<int, int>, int> sounding; // (channel, note) -> count
    for (const smf::Event& e : events()) {
        if (is_note_on(e)) ++sounding[{channel_of(e), e.bytes[1]}];
        if (is_note_end(e)) --sounding[{channel_of(e), e.bytes[1]}];
    }
    for (const auto& [key, count] : sounding)
        EXPECT_EQ(count, 0) << "channel " << key.first << " note " << key.second;

    const smf::Event& last = events().back();
    ASSERT_EQ(last.kind, smf::Kind::meta);
    ASSERT_EQ(last.meta_type, 0x2F);
    // The first delta time is 0 and End of Track is on a beat: a pass after
    // the first starts exactly one song length after the one before.
    EXPECT_EQ(events().front().tick, 0u);
    EXPECT_EQ(last.tick % TICKS_PER_QUARTER, 0u);
    for (const smf::Event& e : events()) EXPECT_LE(e.tick, last.tick);

    EXPECT_EQ(last.tick, SONG_TICKS);
    const double seconds =
        static_cast<double>(last.tick) / TICKS_PER_QUARTER * 60.0 / BEATS_PER_MINUTE;
    EXPECT_DOUBLE_EQ(seconds, 36.0);
}

} // namespace
