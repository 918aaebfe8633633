// The driver's state as its host sees it: the bytes a host sets before an
// entry point and the flags it reads while the music plays, each one byte (or
// word) of the driver's data, without the data structures themselves. The
// host reads these after an entry point or a timer tick, on the emulation
// thread, as the game's own code peeked and poked them.
#pragma once

#include <cstdint>

// BOARDFLG: 0 the Roland LAPC-I, anything else the AdLib; read by LOAD_FILES
// and DO_MUSIC.
uint8_t board_flag();
void set_board_flag(uint8_t value);
// SONG_NUMBER: handed to the board's start routine by DO_MUSIC.
void set_song_number(uint8_t value);
// MUSICPLAYFLG is non-zero: the song plays.
bool music_playing();
// ROL.FX_FLAG is non-zero: the Roland's effect mode is on.
bool fx_mode_on();
// PLAYPTR: the offset in the song buffer of the next byte the sequencer reads.
uint16_t play_position();
