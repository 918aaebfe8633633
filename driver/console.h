// The console program: asks for the board, loads and plays the song, and
// waits for "1" (stop, back to DOS) or "2" (stop, ask again). It reaches the
// driver through LOAD_FILES, DO_MUSIC, TERMINATE and the bytes BOARDFLG,
// MODE_FLAG and SONG_NUMBER only.
#pragma once

#include <cstdint>

// The five messages, each closed by the DOS print service's "$".
inline constexpr char BOARD_MESS[] = "select which board..R/A\r\n$";
inline constexpr char LOAD_MESS[] = "loading files...Please Wait\r\n$";
inline constexpr char ROLAND_MESS[] =
    "\r\n *********************** PLAYING ROLAND KESTRAVON MUSIC*******************\r\n\r\n$";
inline constexpr char ADLIB_MESS[] =
    "\r\n *********************** PLAYING  ADLIB KESTRAVON MUSIC ******************\r\n\r\n$";
inline constexpr char FIN_MESS[] = "1 for DOS/2 to RESELECT\r\n$";

// Keys, by character code only (upper case does not count).
inline constexpr uint8_t KEY_ADLIB = 'a';
inline constexpr uint8_t KEY_ROLAND = 'r';
inline constexpr uint8_t KEY_TO_DOS = '1';
inline constexpr uint8_t KEY_RESELECT = '2';

// The song number the dialogue writes to SONG_NUMBER before DO_MUSIC.
inline constexpr uint8_t SONG_PLAYED = 1;

// The program's entry point. Runs the dialogue and ends through the DOS exit
// service (return code 0), after which it returns to its caller. Choice: the
// host may have the dialogue write another song number than SONG_PLAYED
// (the program's --song-number).
void START(uint8_t song = SONG_PLAYED);

// Writes a "$"-terminated message to the console (INT 21h function 09h).
void PRINT(const char* message);
// Waits for a key and takes it: character code low, scan code high (INT 16h function 0).
uint16_t GETKEY();
// Whether a key waits, without taking it (INT 16h function 1).
bool CHECKKEY();
