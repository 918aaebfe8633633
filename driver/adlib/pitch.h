// Pitch to F-number and block: the two frequency registers of one chip
// channel, 0xA0 + channel and 0xB0 + channel, with the key-on bit.
#pragma once

#include <cstdint>

// ---- frequency registers (base + channel) ----------------------------------------------
// 0xA0 |              F-number, bits 7 to 0                |
// 0xB0 |  -  |  -  | KON |    BLOCK (3)    | F-number 9..8 |
inline constexpr uint8_t REG_FNUM_LOW = 0xA0;
inline constexpr uint8_t REG_KEYON_BLOCK_FNUM = 0xB0;
inline constexpr int KEYON_SHIFT = 5; // key-on bit within 0xB0
inline constexpr int BLOCK_SHIFT = 2; // block within 0xB0
inline constexpr uint8_t FNUM_HIGH_MASK = 0x03;

inline constexpr uint16_t BEND_CENTRE = 0x2000;
inline constexpr int PITCH_SEMITONES = 96;        // semitones 0 to 95 have their own frequencies
inline constexpr int16_t PITCH_STEPS_MAX = 0x5FF; // semitone 95 plus 15/16, in sixteenths

// Octave and pitch class of semitones 0 to 95, in place of a division by 12.
inline constexpr uint8_t DIV12TAB[PITCH_SEMITONES] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5,
    5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
inline constexpr uint8_t MOD12TAB[PITCH_SEMITONES] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// F-numbers by pitch class (row) and sixteenth of a semitone (step), from
// 689.765 * 2^((row + step / 16) / 12) rounded. Below 0x400 an entry is meant
// for block = octave - 1; with bit 15 set it holds half that value in bits 0
// to 9 and is meant for block = octave.
// clang-format off
inline constexpr uint16_t FNUMTABLE[12][16] = {
    {0x02B2, 0x02B4, 0x02B7, 0x02B9, 0x02BC, 0x02BE, 0x02C1, 0x02C3,  // 0 C
     0x02C6, 0x02C9, 0x02CB, 0x02CE, 0x02D0, 0x02D3, 0x02D6, 0x02D8},
    {0x02DB, 0x02DD, 0x02E0, 0x02E3, 0x02E5, 0x02E8, 0x02EB, 0x02ED,  // 1 C#
     0x02F0, 0x02F3, 0x02F6, 0x02F8, 0x02FB, 0x02FE, 0x0301, 0x0303},
    {0x0306, 0x0309, 0x030C, 0x030F, 0x0311, 0x0314, 0x0317, 0x031A,  // 2 D
     0x031D, 0x0320, 0x0323, 0x0326, 0x0329, 0x032B, 0x032E, 0x0331},
    {0x0334, 0x0337, 0x033A, 0x033D, 0x0340, 0x0343, 0x0346, 0x0349,  // 3 D#
     0x034C, 0x034F, 0x0352, 0x0356, 0x0359, 0x035C, 0x035F, 0x0362},
    {0x0365, 0x0368, 0x036B, 0x036F, 0x0372, 0x0375, 0x0378, 0x037B,  // 4 E
     0x037F, 0x0382, 0x0385, 0x0388, 0x038C, 0x038F, 0x0392, 0x0395},
    {0x0399, 0x039C, 0x039F, 0x03A3, 0x03A6, 0x03A9, 0x03AD, 0x03B0,  // 5 F
     0x03B4, 0x03B7, 0x03BB, 0x03BE, 0x03C1, 0x03C5, 0x03C8, 0x03CC},
    {0x03CF, 0x03D3, 0x03D7, 0x03DA, 0x03DE, 0x03E1, 0x03E5, 0x03E8,  // 6 F#
     0x03EC, 0x03F0, 0x03F3, 0x03F7, 0x03FB, 0x03FE, 0xFE01, 0xFE03},
    {0xFE05, 0xFE07, 0xFE08, 0xFE0A, 0xFE0C, 0xFE0E, 0xFE10, 0xFE12,  // 7 G
     0xFE14, 0xFE16, 0xFE18, 0xFE1A, 0xFE1C, 0xFE1E, 0xFE20, 0xFE21},
    {0xFE23, 0xFE25, 0xFE27, 0xFE29, 0xFE2B, 0xFE2D, 0xFE2F, 0xFE31,  // 8 G#
     0xFE34, 0xFE36, 0xFE38, 0xFE3A, 0xFE3C, 0xFE3E, 0xFE40, 0xFE42},
    {0xFE44, 0xFE46, 0xFE48, 0xFE4A, 0xFE4C, 0xFE4F, 0xFE51, 0xFE53,  // 9 A
     0xFE55, 0xFE57, 0xFE59, 0xFE5C, 0xFE5E, 0xFE60, 0xFE62, 0xFE64},
    {0xFE67, 0xFE69, 0xFE6B, 0xFE6D, 0xFE6F, 0xFE72, 0xFE74, 0xFE76,  // 10 A#
     0xFE79, 0xFE7B, 0xFE7D, 0xFE7F, 0xFE82, 0xFE84, 0xFE86, 0xFE89},
    {0xFE8B, 0xFE8D, 0xFE90, 0xFE92, 0xFE95, 0xFE97, 0xFE99, 0xFE9C,  // 11 B
     0xFE9E, 0xFEA1, 0xFEA3, 0xFEA5, 0xFEA8, 0xFEAA, 0xFEAD, 0xFEAF},
};
// clang-format on

// Sets the chip channel `voice` (0 to 8) to `pitch` semitones (semitone 0 =
// MIDI note 12, semitone 57 = 440 Hz) bent by `bend` (14 bits, 0x2000 = none,
// PITCHBENDRANGE semitones at full deflection), keyed on when `key_on` is 1.
// Records the call in VOICE, NOTE, PITCHBEND and KEYON; writes 0xA0 + voice,
// then 0xB0 + voice.
void WRITEADLIBFREQ(uint8_t voice, uint8_t pitch, uint16_t bend, uint8_t key_on);
