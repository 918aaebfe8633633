// The demo song vorlek.mid: reproducible from its note list, and shaped for
// the driver (first track only, 96 ticks per quarter note at 160 beats per
// minute, the song buffer's size, a clean repeat) and for the AdLib, which
// plays MIDI channel 2 on two voices.
#include "tests/support/smf_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace {

const std::string SONG_DIR = std::string(KESTRAVON_SOURCE_DIR) + "/songs";
const std::string SONG_PATH = SONG_DIR + "/vorlek.mid";

constexpr size_t SONG_BUFFER_BYTES = 3500;
constexpr uint16_t TICKS_PER_QUARTER = 96;
constexpr double BEATS_PER_MINUTE = 160.0;
constexpr int ADLIB_CHANNEL = 2; // MIDI channel 2, the one the AdLib plays
constexpr int ADLIB_VOICES = 2;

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

// The AdLib plays channel 2 on two voices and starts a note on every Note On,
// whatever its velocity: the channel must never need a third voice, never
// hold one note twice (its Note Off could find the wrong voice), and must end
// its notes with Note Off.
TEST_F(Vorlek, KeepsChannelTwoWithinTheAdLibsTwoVoices) {
    std::multiset<uint8_t> sounding;
    size_t most = 0;
    for (const smf::Event& e : events()) {
        if (e.kind != smf::Kind::channel || channel_of(e) != ADLIB_CHANNEL) continue;
        const uint8_t kind = e.bytes[0] & 0xF0;
        if (kind == 0x90) {
            ASSERT_NE(e.bytes[2], 0) << "Note On velocity 0 at tick " << e.tick;
            EXPECT_EQ(sounding.count(e.bytes[1]), 0u) << "note twice at tick " << e.tick;
            sounding.insert(e.bytes[1]);
            most = std::max(most, sounding.size());
        } else if (kind == 0x80) {
            const auto it = sounding.find(e.bytes[1]);
            ASSERT_NE(it, sounding.end()) << "Note Off of a silent note at tick " << e.tick;
            sounding.erase(it);
        }
    }
    EXPECT_LE(most, size_t{ADLIB_VOICES});
    EXPECT_EQ(most, size_t{ADLIB_VOICES}); // it is a two-voice line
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

    const double seconds =
        static_cast<double>(last.tick) / TICKS_PER_QUARTER * 60.0 / BEATS_PER_MINUTE;
    EXPECT_GE(seconds, 30.0);
    EXPECT_LE(seconds, 90.0);
}

} // namespace
