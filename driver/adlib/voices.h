// Note on and note off per voice, with the song's per-voice transposition, and
// the rhythm instruments' key bits in register 0xBD.
#pragma once

#include <cstdint>

inline constexpr uint8_t FIRST_RHYTHM_VOICE = 6; // 6 BD, 7 SD, 8 TOM, 9 TC, 10 HH
inline constexpr int RHYTHM_VOICES = 5;

// Each rhythm voice's key bit in register 0xBD, indexed by voice - 6.
inline constexpr uint8_t PERCKEYONS[RHYTHM_VOICES] = {0x10, 0x08, 0x04, 0x02, 0x01};

// Starts `note` on `voice`: records velocity, note and the play position
// (VOICESTATUS), then keys the voice on at its pitch, or in rhythm mode sets
// the instrument's key bit (bass drum and tom-tom set their pitch first).
// A voice outside the current mode (above 8, or above 10 in rhythm mode) is ignored.
void NOTEON(uint8_t voice, uint8_t note, uint8_t velocity);

// Stops `voice`: records velocity and note, frees the voice, and writes the
// frequency of `note` with key-on clear, or in rhythm mode clears the
// instrument's key bit (no frequency). A voice outside the mode is ignored.
void NOTEOFF(uint8_t voice, uint8_t note, uint8_t velocity);

// NOTEOFF on every voice of the mode, ascending.
void ALLNOTESOFF();
