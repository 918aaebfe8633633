// Song setup and playback control on the AdLib: the built-in per-song
// configurations, the start of a song and the stop.
#pragma once

#include <cstdint>

inline constexpr int SONG_CONFIGS = 2; // songs 0 and 1 have an AdLib configuration

// The configuration blocks, in their stored order, with their stored lengths.
// A song's block is copied whole or in part: 8 voice counts (NV), 32 list
// entries (CV), 8 patch numbers (SV), 9 transpositions (TV).
inline constexpr uint16_t NV0 = 0;        // 8 bytes
inline constexpr uint16_t NV1 = NV0 + 8;  // 9 bytes, the ninth never read
inline constexpr uint16_t CV0 = NV1 + 9;  // 32 bytes
inline constexpr uint16_t CV1 = CV0 + 32; // 64 bytes, the last 32 never read
inline constexpr uint16_t TV0 = CV1 + 64; // 8 bytes only: see below
inline constexpr uint16_t SV0 = TV0 + 8;  // 9 bytes, the ninth never read
inline constexpr uint16_t SV1 = SV0 + 9;  // 8 bytes
inline constexpr uint16_t TV1 = SV1 + 8;  // 10 bytes, the tenth never read
inline constexpr uint16_t SONGADCONFIG_SIZE = TV1 + 10;

// clang-format off
inline constexpr uint8_t SONGADCONFIG[SONGADCONFIG_SIZE] = {
    // NV0: channels 2 and 3 one voice each
    0, 1, 1, 0, 0, 0, 0, 0,
    // NV1: channel 2 two voices
    0, 2, 0, 0, 0, 0, 0, 0, 0,
    // CV0: every list voice 0
    0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,
    // CV1: channel 2 on voices 0, 1 (and 2, beyond its count)
    0, 0, 0, 0, 0, 0, 0, 0,  0, 1, 2, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,
    // TV0: one octave up on voices 0 to 7.
    // Quirk: it holds 8 bytes, so voice 8's transposition is SV0's first byte (2).
    12, 12, 12, 12, 12, 12, 12, 12,
    // SV0: ACLARI on every voice
    2, 2, 2, 2, 2, 2, 2, 2, 0,
    // SV1: FLUGEL on every voice
    0, 0, 0, 0, 0, 0, 0, 0,
    // TV1: no transposition
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
// clang-format on

// Where each song's blocks lie in SONGADCONFIG, and its rhythm-mode flag.
inline constexpr uint16_t SONGADNVOICES[SONG_CONFIGS] = {NV0, NV1};
inline constexpr uint16_t SONGADCVOICES[SONG_CONFIGS] = {CV0, CV1};
inline constexpr uint16_t SONGADPATCHES[SONG_CONFIGS] = {SV0, SV1};
inline constexpr uint16_t SONGADTRANSP[SONG_CONFIGS] = {TV0, TV1};
inline constexpr uint8_t SONGADPERCS[SONG_CONFIGS] = {0, 0};

// Starts the song image at segment:offset at `tempo` beats per minute: play
// state, timer rate, header and first delta time; the first event comes on
// the next tick (EVENTDELAY = 1); MUSICPLAYFLG = 0xFF last. The timer handler
// must be installed already.
void PLAYMIDIFILEADLIB(uint16_t tempo, uint16_t segment, uint16_t offset);

// PLAYSONGADLIB and STOPMIDIPLAYADLIB are declared in adlib/adlib.h.
