// The driver as a host program sees it: five entry points and a few public
// bytes, the table of song file names and the loading of files into memory.
#pragma once

#include <cstdint>

// Size of the song buffer MIDIPLAYBUFFER1.
inline constexpr uint16_t SONG_BUFFER_SIZE = 3500;
// Size of the effect data area FXD (a choice of ours: room for many short patterns).
inline constexpr uint16_t FXD_SIZE = 4096;

struct PcdrivData {
    uint8_t BOARDFLG = 0;    // 0 = Roland LAPC-I, anything else = AdLib
    uint8_t MODE_FLAG = 0;   // written by the host, read by nothing
    uint8_t SONG_NUMBER = 1; // handed to the board's start routine by DO_MUSIC
    uint8_t MIDIPLAYBUFFER1[SONG_BUFFER_SIZE] = {}; // the song image, in a block of its own
    uint8_t FXD[FXD_SIZE] = {};                     // effect data area, driver data offset 0
};
extern PcdrivData PCDRIV;

// Song file names, opened in the current directory.
inline constexpr const char* SONG0 = "vorlek.mid"; // the AdLib's song file
inline constexpr const char* SONG1 = "vorlek.mid"; // the Roland's song file
inline constexpr const char* SONG2 = "0";          // the Roland's effect data
inline constexpr const char* SONG3 = "0";
inline constexpr const char* SONG4 = "0";
inline constexpr const char* SONG5 = "0";
inline constexpr const char* SONGNAMES[6] = {SONG0, SONG1, SONG2, SONG3, SONG4, SONG5};

// Tempo of each song number in beats per minute.
inline constexpr uint8_t SONGTEMPOS[6] = {160, 160, 0, 0, 0, 0};

// Entry points (far calls of the host).
void LOAD_FILES();
void DO_MUSIC();
void TERMINATE();
void FX_MODE_ON();
void TRIGGER_FX();

// Internal operations.
void LOAD_MIDI_FILES();
bool LOADSEGFILE(const char* name, uint16_t segment, uint16_t offset);
void PLAYSAD(uint8_t song);
