/*
 * Checks the path from a pitch and a bend to the frequency registers 0xA0 and 0xB0. The table
 * tests recompute the lookup tables from their formulas; the fixture tests call WRITEADLIBFREQ and
 * compare the register pair, including the clamps at both ends. Pitch 57 is 440 Hz here, twelve
 * below the MIDI number of the same note. The bend tests set ADL.PITCHBENDRANGE, in semitones,
 * before the call that uses it.
 */
#include "driver/adlib/adlib_data.h"
#include "driver/adlib/pitch.h"
#include "opl_recorder.h"

#include <cmath>

namespace adlib_test {
namespace {

using Pitch = AdlibTest;

TEST(PitchTables, EveryFnumberFollowsTheEqualTemperedRuleInOneOfItsTwoForms) {
    for (int row = 0; row < 12; ++row) {
        for (int step = 0; step < 16; ++step) {
            const double x = 689.765 * std::pow(2.0, (row + step / 16.0) / 12.0);
            const long whole = std::lround(std::floor(x + 0.5));
            // F-numbers have ten bits, so a value from 1024 up is halved and marked by 0xFC00. Row
            // 9, step 0 gives 1160, stored as 0xFC00 + 580 = 0xFE44; row 0, step 0 gives 690 and
            // stays as it is.
            const long expected =
                whole < 1024 ? whole : 0xFC00 + std::lround(std::floor(x / 2 + 0.5));
            EXPECT_EQ(FNUMTABLE[row][step], expected) << "row " << row << " step " << step;
        }
    }
}

TEST(PitchTables, OctaveAndPitchClassTablesDivideByTwelve) {
    for (int n = 0; n < PITCH_SEMITONES; ++n) {
        EXPECT_EQ(DIV12TAB[n], n / 12) << n;
        EXPECT_EQ(MOD12TAB[n], n % 12) << n;
    }
}

struct PitchCase {
    int first_pitch;
    int last_pitch;
    uint8_t a0;
    uint8_t b0; // with key-on
};

TEST_F(Pitch, PitchesGiveTheirFnumberAndBlockWithKeyOn) {
    // An unmarked entry plays one block below its octave, a marked one in its octave's block.
    // Pitch 57 is octave 4, row 9: F-number 0x244 in block 4, so 0xB0 gets 0x20 + 0x10 + 0x02 =
    // 0x32. Pitch 0 would need block -1, so 690 is halved to 345, or 0x159.
    const PitchCase cases[] = {
        {0, 0, 0x59, 0x21},     // first-form entry halved into block 0
        {11, 11, 0x8B, 0x22},   // second form, block 0, no halving
        {12, 12, 0xB2, 0x22},   // first form at block 0
        {45, 45, 0x44, 0x2E},   // 220 Hz
        {48, 48, 0xB2, 0x2E},   // 261.7 Hz
        {57, 57, 0x44, 0x32},   // 440 Hz
        {69, 69, 0x44, 0x36},   // 880 Hz
        {95, 95, 0x8B, 0x3E},   // highest semitone, block 7
        {96, 127, 0xAF, 0x3E},  // clamped to semitone 95 plus 15/16
        {128, 255, 0x59, 0x21}, // negative in 16 bits: semitone 0
    };
    for (const PitchCase& c : cases) {
        // The counter is an int because a uint8_t would wrap from 255 to 0 and the last range
        // would not end.
        for (int p = c.first_pitch; p <= c.last_pitch; ++p) {
            WRITEADLIBFREQ(0, static_cast<uint8_t>(p), BEND_CENTRE, 1);
            EXPECT_EQ(opl_.take(), (Writes{{0xA0, c.a0}, {0xB0, c.b0}})) << "pitch " << p;
        }
    }
}

TEST_F(Pitch, KeyOffOnChannelThreeClearsTheKeyBitAndRecordsTheCall) {
    WRITEADLIBFREQ(3, 57, BEND_CENTRE, 0);
    EXPECT_EQ(opl_.take(), (Writes{{0xA3, 0x44}, {0xB3, 0x12}}));
    EXPECT_EQ(ADL.VOICE, 3);
    EXPECT_EQ(ADL.NOTE, 57);
    EXPECT_EQ(ADL.PITCHBEND, BEND_CENTRE);
    EXPECT_EQ(ADL.KEYON, 0x00);
    WRITEADLIBFREQ(3, 57, BEND_CENTRE, 1);
    EXPECT_EQ(ADL.KEYON, 0x20);
}

struct BendCase {
    int16_t range;
    uint16_t bend;
    uint8_t a0;
    uint8_t b0;
};

TEST_F(Pitch, BendsMoveThePitchByTheRangeAtFullDeflection) {
    // Full upward deflection is 8191 of 8192, or 31.996 sixteenths at range 2. It must round to 32
    // to reach semitone 59; cutting it off would stop one sixteenth short.
    const BendCase cases[] = {
        {0, 0x0000, 0x44, 0x32}, // no range: every bend sounds as the centre
        {0, 0x3FFF, 0x44, 0x32}, {0, 0x2345, 0x44, 0x32},
        {2, 0x3FFF, 0x8B, 0x32}, // up to semitone 59
        {2, 0x0000, 0x05, 0x32}, // down to semitone 55
        {2, 0x2000, 0x44, 0x32},
    };
    for (const BendCase& c : cases) {
        ADL.PITCHBENDRANGE = c.range;
        WRITEADLIBFREQ(0, 57, c.bend, 1);
        EXPECT_EQ(opl_.take(), (Writes{{0xA0, c.a0}, {0xB0, c.b0}}))
            << "range " << c.range << " bend " << c.bend;
    }
}

TEST_F(Pitch, EverySixteenthOfASemitoneSoundsWithinThreeAndAHalfCentsOfEqualTemperament) {
    ADL.PITCHBENDRANGE = 1; // one sixteenth of a semitone is a bend of 512
    for (int semitone = 0; semitone < PITCH_SEMITONES; ++semitone) {
        for (int step = 0; step < 16; ++step) {
            WRITEADLIBFREQ(0, static_cast<uint8_t>(semitone),
                           static_cast<uint16_t>(BEND_CENTRE + 512 * step), 1);
            const Writes w = opl_.take();
            ASSERT_EQ(w.size(), 2u);
            // The pair 0x44, 0x32 unpacks to F-number 580 and block 4, which the formula below
            // turns into 440 Hz.
            const int fnumber = w[0].value | (w[1].value & 0x03) << 8;
            const int block = (w[1].value >> 2) & 0x07;
            // Hardware: a YM3812 at 3.579545 MHz sounds F * 49716 * 2^block / 2^20 Hz.
            const double hz = fnumber * 49716.0 * std::pow(2.0, block) / std::pow(2.0, 20);
            const double wanted = 440.0 * std::pow(2.0, (semitone + step / 16.0 - 57) / 12.0);
            // The lowest notes set this limit: near F-number 345 one unit is already about 5
            // cents.
            EXPECT_LT(std::abs(1200.0 * std::log2(hz / wanted)), 3.5)
                << "semitone " << semitone << " step " << step;
        }
    }
}

TEST_F(Pitch, ADownwardBendBelowSemitoneZeroClampsToIt) {
    ADL.PITCHBENDRANGE = 12;
    // Pitch 3 less twelve semitones would be -9, so the result equals pitch 0.
    WRITEADLIBFREQ(0, 3, 0x0000, 1);
    EXPECT_EQ(opl_.take(), (Writes{{0xA0, 0x59}, {0xB0, 0x21}}));
}

} // namespace
} // namespace adlib_test
