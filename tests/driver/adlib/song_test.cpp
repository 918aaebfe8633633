/*
 * Plays a tiny MIDI track through the whole AdLib driver and checks the start, the timing of
 * events and the stop. The fixture places the track in the play buffer; PLAYSONGADLIB then copies
 * the song's configuration, programs the chip and starts the timer. Tests advance the emulated
 * machine to chosen ticks and compare the register writes made by then. STOPMIDIPLAYADLIB ends
 * playback, and its own writes have to be taken from the recorder before the next comparison.
 */
#include "driver/adlib/adlib.h"
#include "driver/adlib/adlib_data.h"
#include "driver/adlib/song.h"
#include "driver/pcdriv.h"
#include "opl_recorder.h"
#include "driver/sequencer/sequencer_data.h"

#include <algorithm>

namespace adlib_test {
namespace {

// 160 * 96 / 60 is 256 ticks a second. The value is also the timer divisor the driver must
// compute.
constexpr pc::Clock TICK_CLOCKS = 4659; // 160 beats per minute at 96 ticks per quarter note

class Song : public AdlibTest {
protected:
    // Runs after the AdlibTest constructor has reset the driver data, so what is set here stays in
    // place for the test.
    Song() {
        PCDRIV.BOARDFLG = 1;
        // A first delta time of 384 ticks (discarded at the start), a Note On
        // on MIDI channel 2, 96 ticks later its Note Off, then End of Track.
        const uint8_t track[] = {0x83, 0x00, 0x91, 69,   100,  0x60, 0x81,
                                 69,   0,    0x00, 0xFF, 0x2F, 0x00};
        // In a MIDI file the track data starts at byte 22, after a 14-byte header chunk and the
        // track's 8-byte tag and length. Byte 21 is the lowest byte of that big-endian length,
        // enough for a track of up to 255 bytes.
        PCDRIV.MIDIPLAYBUFFER1[21] = sizeof track;
        std::copy(std::begin(track), std::end(track), PCDRIV.MIDIPLAYBUFFER1 + 22);
    }
};

// Voices first to last with the same eleven values.
Writes on_voices(const std::array<uint8_t, 11>& values, int first, int last) {
    Writes out;
    for (int v = first; v <= last; ++v) {
        const auto m = static_cast<uint8_t>(v % 3 + 8 * (v / 3));
        out = concat({out, two_operator_voice(static_cast<uint8_t>(v), m, m + 3, values)});
    }
    return out;
}

const std::array<uint8_t, 11> PIANO = {0x4F, 0xF1, 0x53, 0x01, 0x00, 0x06,
                                       0x00, 0xF2, 0x74, 0x11, 0x00};
const std::array<uint8_t, 11> FLUGEL_VOICE = {0x94, 0x41, 0x96, 0xE1, 0x00, 0x0C,
                                              0x80, 0x41, 0x45, 0x61, 0x00};
const std::array<uint8_t, 11> ACLARI_VOICE = {0x9A, 0x51, 0x1B, 0x32, 0x00, 0x0C,
                                              0x82, 0xA2, 0x3B, 0x61, 0x00};

// Copies a driver array into a vector so that gtest can compare and print it whole. The braces
// pick the iterator-pair constructor, because pointers cannot be elements of a byte vector.
template <size_t N> std::vector<uint8_t> bytes(const uint8_t (&a)[N]) {
    return {a, a + N};
}

// One song request and the state it must leave: the song number actually recorded, the copied
// tables and the sound of voices 0 to 7.
struct ConfigCase {
    uint16_t song;
    uint16_t current;
    std::vector<uint8_t> counts;
    std::vector<uint8_t> lists;
    std::vector<uint8_t> patches;
    std::vector<uint8_t> transpositions;
    std::array<uint8_t, 11> voice_sound; // voices 0 to 7
};

TEST_F(Song, StartCopiesTheSongsConfigurationThenClearsAndProgramsTheChip) {
    std::vector<uint8_t> song1_lists(32, 0);
    song1_lists[8] = 0;
    song1_lists[9] = 1;
    song1_lists[10] = 2;
    const ConfigCase cases[] = {
        {0,
         0,
         {0, 1, 1, 0, 0, 0, 0, 0},
         std::vector<uint8_t>(32, 0),
         {2, 2, 2, 2, 2, 2, 2, 2, 0},
         // Quirk kept: the ninth transposition of song 0 is the first patch number after it.
         {12, 12, 12, 12, 12, 12, 12, 12, 2},
         ACLARI_VOICE},
        {1,
         1,
         {0, 2, 0, 0, 0, 0, 0, 0},
         song1_lists,
         {0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0, 0},
         FLUGEL_VOICE},
        // Choice: a song without a configuration plays as song 1.
        {5,
         1,
         {0, 2, 0, 0, 0, 0, 0, 0},
         song1_lists,
         {0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0, 0},
         FLUGEL_VOICE},
    };
    for (const ConfigCase& c : cases) {
        // Drops the writes of the previous round's stop, which would otherwise precede this song's
        // start.
        opl_.take();
        PLAYSONGADLIB(c.song);
        EXPECT_EQ(ADL.CURRENTSONG, c.current) << "song " << c.song;
        EXPECT_EQ(bytes(ADL.CHANNVOICES), c.counts) << "song " << c.song;
        EXPECT_EQ(bytes(ADL.CHANVOICES), c.lists) << "song " << c.song;
        EXPECT_EQ(bytes(ADL.SONGV0), c.patches) << "song " << c.song;
        EXPECT_EQ(bytes(ADL.ADTRANSPOSES), c.transpositions) << "song " << c.song;
        // The programming order is fixed: clear the chip, set the global registers, load the piano
        // into all nine voices, then overwrite it with the song's patches. That makes 248 + 2 + 99
        // + 99 writes.
        EXPECT_EQ(ADL.PERCUSSION, 0);
        // Voice 8's patch, SONGV0[8], is 0 (FLUGEL) for every song.
        EXPECT_EQ(opl_.take(), concat({chip_clear(),
                                       {{0xBD, 0x00}, {0x08, 0x00}},
                                       on_voices(PIANO, 0, 8),
                                       on_voices(c.voice_sound, 0, 7),
                                       on_voices(FLUGEL_VOICE, 8, 8)}))
            << "song " << c.song;
        EXPECT_EQ(SEQ.TEMPO, 160) << "song " << c.song;
        EXPECT_EQ(ADTIMER.TIMERDIV, TICK_CLOCKS) << "song " << c.song;
        EXPECT_EQ(SEQ.MUSICPLAYFLG, 0xFF);
        STOPMIDIPLAYADLIB();
    }
}

TEST_F(Song, StartReadsTheHeaderAndPlacesThePlayPositionOnTheFirstEvent) {
    PLAYSONGADLIB(1);
    EXPECT_EQ(SEQ.PLAYLENGTH, 13);
    EXPECT_EQ(SEQ.STARTPTR, 22);
    // The first delta time, 0x83 0x00, is 3 * 128 = 384 and takes two bytes, hence 22 + 2. A delay
    // of 1 in its place lets the first event sound on the next tick.
    EXPECT_EQ(SEQ.PLAYPTR, 24) << "past the first delta time";
    EXPECT_EQ(ADTIMER.EVENTDELAY, 1);
}

TEST_F(Song, TheFirstEventSoundsOnTheFirstTickAndTheNextAfterItsDeltaTime) {
    PLAYSONGADLIB(1);
    opl_.take();
    const pc::Clock first_tick = machine_.pit().next_expiry();
    ASSERT_NE(first_tick, pc::NEVER);
    machine_.run_until(first_tick - 1);
    EXPECT_TRUE(opl_.take().empty());
    // The 1000 clocks leave room for the handler's work, since four register writes alone take
    // 172, and stay well below the 4659 of a tick. The Note On first writes the pitch without the
    // key bit and then with it, as the chip starts a note only when that bit goes from 0 to 1.
    machine_.run_until(first_tick + 1000);
    // Song 1: voice 0, no transposition, note 69 at 440 Hz.
    EXPECT_EQ(opl_.take(), (Writes{{0xA0, 0x44}, {0xB0, 0x12}, {0xA0, 0x44}, {0xB0, 0x32}}));

    machine_.run_until(first_tick + 95 * TICK_CLOCKS + 1000);
    EXPECT_TRUE(opl_.take().empty()) << "the Note Off is 96 ticks after the Note On";
    // The Note Off repeats the pitch with the key bit cleared: 0x32 becomes 0x12.
    machine_.run_until(first_tick + 96 * TICK_CLOCKS + 1000);
    EXPECT_EQ(opl_.take(), (Writes{{0xA0, 0x44}, {0xB0, 0x12}}));
    STOPMIDIPLAYADLIB();
}

// The transposition of 12 raises the note by one octave, which changes only the block: 0x32
// becomes 0x36, and the F-number stays 0x244.
TEST_F(Song, SongZeroPlaysChannelTwoOnVoiceZeroOneOctaveUp) {
    PLAYSONGADLIB(0);
    opl_.take();
    machine_.run_until(machine_.pit().next_expiry() + 1000);
    EXPECT_EQ(opl_.take(), (Writes{{0xA0, 0x44}, {0xB0, 0x16}, {0xA0, 0x44}, {0xB0, 0x36}}))
        << "note 69 at 880 Hz";
    STOPMIDIPLAYADLIB();
}

TEST_F(Song, StopKeysEveryVoiceOffThenLeavesTheChipCleared) {
    // The timer interrupt vector is read before the start, so that the end of the test can tell
    // whether the stop has put it back.
    const platform::FarPtr bios = {platform::peek_word(0, platform::INT8_OFFSET_ADDR),
                                   platform::peek_word(0, platform::INT8_SEGMENT_ADDR)};
    PLAYSONGADLIB(1);
    machine_.run_until(machine_.pit().next_expiry() + 1000); // voice 0 sounds
    // Makes sure a voice is really sounding; without this the check for zero status after the stop
    // would prove nothing.
    ASSERT_NE(ADL.VOICESTATUS[0], 0);
    opl_.take();

    STOPMIDIPLAYADLIB();
    // All nine voices are keyed off before the chip is cleared, including the eight that never
    // played. Those have note 0, whose registers are 0x59 and, without the key bit, 0x01.
    Writes key_offs = {{0xA0, 0x44}, {0xB0, 0x12}}; // voice 0 at its note
    for (uint8_t v = 1; v < 9; ++v) {               // the others at note 0
        key_offs.push_back({static_cast<uint8_t>(0xA0 + v), 0x59});
        key_offs.push_back({static_cast<uint8_t>(0xB0 + v), 0x01});
    }
    EXPECT_EQ(opl_.take(), concat({key_offs, chip_clear()}));
    EXPECT_EQ(SEQ.MUSICPLAYFLG, 0);
    EXPECT_EQ(ADL.PERCBITS, 0);
    for (uint8_t v = 0; v < ADLIB_VOICES; ++v) EXPECT_EQ(ADL.VOICESTATUS[v], 0) << int{v};

    // The register image keeps the last value written, and take() does not reset it. Register 0x04
    // receives 0x60 and then 0x80, so 0x80 remains.
    std::array<uint8_t, 256> cleared{};
    cleared[0x01] = 0x20;
    cleared[0x04] = 0x80;
    EXPECT_EQ(opl_.registers, cleared);
    EXPECT_EQ((platform::FarPtr{platform::peek_word(0, platform::INT8_OFFSET_ADDR),
                                platform::peek_word(0, platform::INT8_SEGMENT_ADDR)}),
              bios)
        << "the previous timer handler is back";

    // The pending Note Off was due 96 ticks after the Note On, so 200 ticks would expose a timer
    // that still runs.
    machine_.run_until(machine_.now() + 200 * TICK_CLOCKS);
    EXPECT_TRUE(opl_.take().empty()) << "no event after the stop";
}

} // namespace
} // namespace adlib_test
