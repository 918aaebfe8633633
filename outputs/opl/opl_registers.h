// The OPL2's registers that the host side reads in the driver's writes or
// acts on in a chip core: key-on, rhythm, test and waveform select. One place
// for them, so the note count, the voice view and the chip cores agree.
//
// Constants and pure functions only, no host library; any thread.
// The driver keeps names of its own (driver/ includes only driver/ and
// platform/platform.h).
#pragma once

#include <cstdint>

namespace outputs::opl {

// The melodic channels.
inline constexpr int CHANNELS = 9;

// 0x01 test register: bit 5 WSE, waveform select enable (the OPL2's own; off
// after a reset, when every operator plays a sine).
inline constexpr uint8_t REG_TEST = 0x01;
inline constexpr uint8_t TEST_WSE = 0x20;

// 0x08: bit 7 CSM (speech synthesis mode), bit 6 NTS, the note select that
// picks the F-number bit the key scale rate reads.
inline constexpr uint8_t REG_NOTE_SELECT = 0x08;
inline constexpr uint8_t NOTE_SELECT_NTS = 0x40;

// 0xB0..0xB8, one per channel: bit 5 key-on, bits 4..2 block, bits 1..0
// the F-number's high bits.
inline constexpr uint8_t REG_KEY_ON_FIRST = 0xB0;
inline constexpr uint8_t REG_KEY_ON_LAST = REG_KEY_ON_FIRST + CHANNELS - 1;
inline constexpr uint8_t KEY_ON = 0x20;

// 0xBD: bit 7 AM depth, bit 6 vibrato depth, bit 5 rhythm mode, bits 4..0
// the rhythm keys (RHYTHM_KEY_BITS' order). In rhythm mode channels 6..8
// play the rhythm instruments.
inline constexpr uint8_t REG_RHYTHM = 0xBD;
inline constexpr uint8_t RHYTHM_AM_DEPTH = 0x80;
inline constexpr uint8_t RHYTHM_VIBRATO_DEPTH = 0x40;
inline constexpr uint8_t RHYTHM_MODE = 0x20;
inline constexpr uint8_t RHYTHM_KEYS = 0x1F;
inline constexpr int RHYTHM_INSTRUMENTS = 5;
// The rhythm keys' bits, in the order bass drum, snare drum, tom-tom, top
// cymbal, hi-hat.
inline constexpr uint8_t RHYTHM_KEY_BITS[RHYTHM_INSTRUMENTS] = {
    0x10, // bass drum
    0x08, // snare drum
    0x04, // tom-tom
    0x02, // top cymbal
    0x01, // hi-hat
};
// The channels that stay melodic in rhythm mode: 0..5.
inline constexpr uint8_t RHYTHM_BASS_DRUM = RHYTHM_KEY_BITS[0];
inline constexpr uint8_t RHYTHM_SNARE = RHYTHM_KEY_BITS[1];
inline constexpr uint8_t RHYTHM_TOM = RHYTHM_KEY_BITS[2];
inline constexpr uint8_t RHYTHM_CYMBAL = RHYTHM_KEY_BITS[3];
inline constexpr uint8_t RHYTHM_HI_HAT = RHYTHM_KEY_BITS[4];
inline constexpr uint16_t MELODIC_CHANNELS_IN_RHYTHM_MODE = 0x3F;

// 0xE0..0xF5, one per operator: bits 1..0 the waveform (with WSE set).
inline constexpr uint8_t REG_WAVEFORM_FIRST = 0xE0;
inline constexpr uint8_t REG_WAVEFORM_LAST = 0xF5;

// 0x20 on: the registers that shape the sound (below them: test, timers,
// the keyboard split).
inline constexpr uint8_t REG_FIRST_SOUND = 0x20;

// The channel whose key-on register `reg` is, or -1.
constexpr int key_on_channel(uint8_t reg) {
    return reg >= REG_KEY_ON_FIRST && reg <= REG_KEY_ON_LAST ? reg - REG_KEY_ON_FIRST : -1;
}

} // namespace outputs::opl
