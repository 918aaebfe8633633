#include "driver/adlib/pitch.h"

#include "driver/adlib/adlib_data.h"
#include "driver/adlib/opl_access.h"

namespace {

// Quirk: the pitch is computed in signed 16-bit arithmetic that wraps, so a
// pitch of 128 or more turns negative and sounds at semitone 0.
int16_t wrap16(int value) {
    return static_cast<int16_t>(static_cast<uint16_t>(value));
}

} // namespace

void WRITEADLIBFREQ(uint8_t voice, uint8_t pitch, uint16_t bend, uint8_t key_on) {
    ADL.VOICE = voice;
    ADL.NOTE = pitch;
    ADL.PITCHBEND = bend;
    ADL.KEYON = static_cast<uint8_t>(key_on << KEYON_SHIFT);

    // Bend in 1/256 semitone: the deflection shifted to -256..+255 times the range.
    int16_t d = wrap16(bend - BEND_CENTRE);
    if (d != 0) d = wrap16((d >> 5) * ADL.PITCHBENDRANGE);
    int16_t p = wrap16(d + ADL.NOTE * 256);
    p = static_cast<int16_t>(wrap16(p + 8) >> 4); // sixteenths, rounded to nearest
    if (p < 0) p = 0;
    if (p >= PITCH_STEPS_MAX) p = PITCH_STEPS_MAX;

    const int semitone = p >> 4;
    const int step = p & 0x0F;
    uint16_t entry = FNUMTABLE[MOD12TAB[semitone]][step];
    int block = DIV12TAB[semitone] - 1;
    if ((entry & 0x8000) != 0) ++block;
    if (block < 0) {
        // An F-number meant for block -1 plays at block 0 at half its value.
        block = 0;
        entry = static_cast<uint16_t>(entry >> 1);
    }
    ADLIBWRITE(static_cast<uint8_t>(REG_FNUM_LOW + ADL.VOICE), static_cast<uint8_t>(entry & 0xFF));
    ADLIBWRITE(
        static_cast<uint8_t>(REG_KEYON_BLOCK_FNUM + ADL.VOICE),
        static_cast<uint8_t>(((entry >> 8) & FNUM_HIGH_MASK) + (block << BLOCK_SHIFT) + ADL.KEYON));
}
