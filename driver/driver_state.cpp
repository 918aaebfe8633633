/*
 * Passes straight through to the driver's live globals and keeps no copy of its own.
 */
#include "driver/driver_state.h"

#include "driver/pcdriv.h"
#include "driver/roland/roland_data.h"
#include "driver/sequencer/sequencer_data.h"

uint8_t board_flag() {
    return PCDRIV.BOARDFLG;
}

// Change this only while stopped: TERMINATE picks the board to silence from it.
void set_board_flag(uint8_t value) {
    PCDRIV.BOARDFLG = value;
}

void set_song_number(uint8_t value) {
    PCDRIV.SONG_NUMBER = value;
}

bool music_playing() {
    return SEQ.MUSICPLAYFLG != 0;
}

bool fx_mode_on() {
    return ROL.FX_FLAG != 0;
}

uint16_t play_position() {
    return SEQ.PLAYPTR;
}
