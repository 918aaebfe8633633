/*
 * Drives the AdLib note routines and compares the register writes they make and the voice records
 * they keep. The tests set state in ADL and SEQ, call NOTEON, NOTEOFF or ALLNOTESOFF, then take
 * the recorded writes, which also empties the recorder for the next step. Voices 0 to 8 are
 * melodic until ADL.PERCUSSION is set to 1; from then on voices 6 to 10 are rhythm instruments
 * struck through register 0xBD. The order of writes is part of each expected list, so frequency
 * must come before the key bit.
 */
#include "driver/adlib/adlib_data.h"
#include "driver/adlib/voices.h"
#include "opl_recorder.h"
#include "driver/sequencer/sequencer_data.h"

namespace adlib_test {
namespace {

using Voices = AdlibTest;

// Frequency registers of chip channel 0 for a few pitches (key-on bit clear).
constexpr RegWrite A0_PITCH0{0xA0, 0x59};
// Bits 0-1 are the top of the frequency number and bits 2-4 the octave block: 0x12 is block 4 with
// top bits 2, so with 0x44 in 0xA0 the number is 0x244.
constexpr uint8_t B0_PITCH0 = 0x01;
constexpr uint8_t B0_PITCH45 = 0x0E;
constexpr uint8_t B0_PITCH57 = 0x12;
constexpr uint8_t B0_PITCH69 = 0x16;

struct TransposeCase {
    uint8_t note;
    uint8_t transpose;
    RegWrite a0;
    uint8_t b0_off;
};

// The sum wraps before 12 is taken off: 69 + 0xF4 is 313, which wraps to 57 and gives pitch 45.
TEST_F(Voices, NoteOnAddsTheTranspositionModulo256LessTwelveAndClampsAtZero) {
    const TransposeCase cases[] = {
        {69, 0, {0xA0, 0x44}, B0_PITCH57},    // MIDI note 69 at 440 Hz
        {69, 12, {0xA0, 0x44}, B0_PITCH69},   // one octave up
        {69, 0xF4, {0xA0, 0x44}, B0_PITCH45}, // 0xF4 lowers by 12
        {12, 0, A0_PITCH0, B0_PITCH0},        // exactly 12: pitch 0
        {0, 0, A0_PITCH0, B0_PITCH0},         // below 12: clamped
        {5, 2, A0_PITCH0, B0_PITCH0},
        {250, 12, A0_PITCH0, B0_PITCH0}, // 262 wraps to 6: below 12
    };
    for (const TransposeCase& c : cases) {
        ADL.ADTRANSPOSES[0] = c.transpose;
        NOTEON(0, c.note, 100);
        // 0x20 is the key-on bit, so pitch 57 goes out as 0x12 | 0x20 = 0x32.
        EXPECT_EQ(opl_.take(), (Writes{c.a0, {0xB0, static_cast<uint8_t>(c.b0_off | 0x20)}}))
            << "note " << int{c.note} << " transposition " << int{c.transpose};
    }
}

TEST_F(Voices, NoteOnRecordsNoteVelocityAndTheEventsSongPosition) {
    // A nonzero position matters here, because a VOICESTATUS of 0 marks a free voice.
    SEQ.PLAYPTR = 0x0123;
    NOTEON(4, 69, 0);
    EXPECT_EQ(ADL.VOICENOTES[4], 69);
    EXPECT_EQ(ADL.VOICEVOLUMES[4], 0);
    EXPECT_EQ(ADL.VOICESTATUS[4], 0x0123);
    EXPECT_EQ(opl_.take(), (Writes{{0xA4, 0x44}, {0xB4, 0x32}})) << "velocity 0 keys on too";
}

TEST_F(Voices, NoteOffFreesTheVoiceAndKeysOffAtTheNoteItIsGiven) {
    SEQ.PLAYPTR = 0x0200;
    NOTEON(2, 60, 90);
    opl_.take();
    // The note differs from the one struck, so the write shows that the pitch comes from the
    // argument and not from VOICENOTES.
    NOTEOFF(2, 69, 40);
    EXPECT_EQ(opl_.take(), (Writes{{0xA2, 0x44}, {0xB2, B0_PITCH57}}));
    EXPECT_EQ(ADL.VOICESTATUS[2], 0);
    EXPECT_EQ(ADL.VOICENOTES[2], 69);
    EXPECT_EQ(ADL.VOICEVOLUMES[2], 40);
}

struct RhythmNoteOnCase {
    uint8_t voice;
    Writes writes;
};

// The key bits run down from 0x10 for voice 6 to 0x01 for voice 10, sent with the rhythm mode bit
// 0x20. The 0xB registers keep their own key-on bit clear, since 0xBD does the striking.
TEST_F(Voices, RhythmInstrumentsSetTheirPitchWhereTheyHaveOneThenTheirKeyBit) {
    // Note 69, transposition 0: pitch 57; pitch 64 for channel 7 above the tom-tom.
    const RhythmNoteOnCase cases[] = {
        {6, {{0xA6, 0x44}, {0xB6, 0x12}, {0xBD, 0x30}}},
        {7, {{0xBD, 0x28}}},
        {8, {{0xA7, 0x65}, {0xB7, 0x13}, {0xA8, 0x44}, {0xB8, 0x12}, {0xBD, 0x24}}},
        {9, {{0xBD, 0x22}}},
        {10, {{0xBD, 0x21}}},
    };
    ADL.PERCUSSION = 1;
    for (const RhythmNoteOnCase& c : cases) {
        // Without this the bits of earlier cases would pile up: voice 7 would send 0x38 instead of
        // 0x28.
        ADL.PERCBITS = 0;
        SEQ.PLAYPTR = 0x0100;
        NOTEON(c.voice, 69, 127);
        EXPECT_EQ(opl_.take(), c.writes) << "voice " << int{c.voice};
        EXPECT_EQ(ADL.VOICESTATUS[c.voice], 0x0100);
    }
}

TEST_F(Voices, RhythmKeyBitsAccumulateAndNoteOffClearsOnlyItsOwn) {
    ADL.PERCUSSION = 1;
    NOTEON(6, 36, 100);
    NOTEON(10, 42, 100);
    EXPECT_EQ(opl_.writes.back(), (RegWrite{0xBD, 0x31})) << "bass drum and hi-hat";
    // PERCBITS holds the key bits alone; the mode bit 0x20 is added only in the write.
    EXPECT_EQ(ADL.PERCBITS, 0x11);
    opl_.take();

    NOTEON(10, 42, 100); // struck again: the same bits written again
    EXPECT_EQ(opl_.take(), (Writes{{0xBD, 0x31}}));

    NOTEOFF(6, 36, 0);
    EXPECT_EQ(opl_.take(), (Writes{{0xBD, 0x21}})) << "no frequency for a rhythm key-off";
    EXPECT_EQ(ADL.VOICESTATUS[6], 0);
}

TEST_F(Voices, RhythmModeLeavesVoicesZeroToFiveMelodic) {
    ADL.PERCUSSION = 1;
    NOTEON(5, 69, 100);
    NOTEOFF(5, 69, 0);
    EXPECT_EQ(opl_.take(), (Writes{{0xA5, 0x44}, {0xB5, 0x32}, {0xA5, 0x44}, {0xB5, 0x12}}));
}

TEST_F(Voices, AllNotesOffKeysOffEveryMelodicVoiceAtTheNoteItHolds) {
    for (uint8_t v = 0; v < 9; ++v) NOTEON(v, 69, 100);
    // 81 less 12 is pitch 69, so one voice must be keyed off with a different value from the rest.
    NOTEON(3, 81, 100); // voice 3 now at pitch 69
    opl_.take();
    ALLNOTESOFF();
    Writes expected;
    for (uint8_t v = 0; v < 9; ++v) {
        expected.push_back({static_cast<uint8_t>(0xA0 + v), 0x44});
        expected.push_back({static_cast<uint8_t>(0xB0 + v), v == 3 ? B0_PITCH69 : B0_PITCH57});
    }
    EXPECT_EQ(opl_.take(), expected);
    for (uint8_t v = 0; v < 9; ++v) EXPECT_EQ(ADL.VOICESTATUS[v], 0) << int{v};
    EXPECT_EQ(ADL.PERCBITS, 0);
}

TEST_F(Voices, AllNotesOffInRhythmModeClearsTheFiveKeyBitsOneAtATime) {
    ADL.PERCUSSION = 1;
    for (uint8_t v = 6; v <= 10; ++v) NOTEON(v, 40, 100);
    ASSERT_EQ(ADL.PERCBITS, 0x1F);
    opl_.take();
    ALLNOTESOFF();
    const Writes writes = opl_.take();
    // Voices 0 to 5 take two writes each, then the rhythm bits go one by one: 0x1F without 0x10 is
    // 0x0F, sent as 0x2F.
    ASSERT_EQ(writes.size(), 6u * 2u + 5u);
    EXPECT_EQ(Writes(writes.begin() + 12, writes.end()),
              (Writes{{0xBD, 0x2F}, {0xBD, 0x27}, {0xBD, 0x23}, {0xBD, 0x21}, {0xBD, 0x20}}));
    for (uint8_t v = 0; v <= 10; ++v) EXPECT_EQ(ADL.VOICESTATUS[v], 0) << int{v};
}

TEST_F(Voices, VoicesOutsideTheModeAreIgnored) {
    NOTEON(9, 60, 100); // melodic mode has no voice 9
    NOTEOFF(10, 60, 100);
    ADL.PERCUSSION = 1;
    NOTEON(11, 60, 100);
    EXPECT_TRUE(opl_.take().empty());
    EXPECT_EQ(ADL.VOICENOTES[9], 0);
    EXPECT_EQ(ADL.VOICESTATUS[9], 0);
}

} // namespace
} // namespace adlib_test
