#include "driver/roland/playback.h"

#include "driver/memory.h"
#include "driver/pcdriv.h"
#include "driver/roland/mpu_port.h"
#include "driver/roland/roland_data.h"
#include "driver/sequencer/sequencer_data.h"
#include "driver/sequencer/song_reader.h"
#include "driver/sequencer/timer.h"

namespace {

// The Roland always plays at the tempo of song number 1.
constexpr uint8_t ROLAND_SONG_TEMPO_ENTRY = 1;

void send_data(uint16_t data_offset) {
    for (uint16_t i = 0; i < SEQ.MIDIDATASIZ; ++i) {
        TXLADATA(drv::read_byte(SEQ.PLAYSEG, static_cast<uint16_t>(data_offset + i)));
    }
}

// In UART mode the song's messages go to the synthesiser byte for byte,
// running status included.
constexpr EventBoard ROLAND_BOARD = {TXLADATA, send_data};

} // namespace

void MAKESOUND(uint8_t) {
    // Quirk: the song number is not used; the song is the one in the song buffer.
    SEQ.MUSICPLAYFLG = 0;
    INSTALLTIMER();
    PLAYMIDIFILELAPC1(drv::SONG_SEG, 0, SONGTEMPOS[ROLAND_SONG_TEMPO_ENTRY]);
}

void PLAYMIDIFILELAPC1(uint16_t segment, uint16_t offset, uint16_t tempo) {
    SEQ.PLAYSEG = segment;
    SEQ.PLAYPTR = offset;
    SEQ.TEMPO = tempo;
    SETTIMERTEMPO(tempo);
    READMIDIHEADER();
    SWITCHLAPC1TOUART();
    ROL.DONEPLAY = 0;
    // The first delta time counts only on the repeats.
    SEQ.PLAYPTR = GETVARLENGTH(SEQ.PLAYSEG, SEQ.PLAYPTR).offset;
    ADTIMER.EVENTDELAY = 1;
    SEQ.MUSICPLAYFLG = 0xFF; // last: the event routine sees a complete state
}

uint16_t ROLEVENTROUTINE() {
    return song_event_step(ROLAND_BOARD);
}

void STOPMIDIPLAYLAPC1() {
    SEQ.MUSICPLAYFLG = 0; // first: no event starts from here on
    ROL.FX_FLAG = 0;
    REMOVETIMER();
    ALLLAPCNOTESOFF();
    RESETLAPC1();
}

// Quirk: a pure forwarder to STOPMIDIPLAYLAPC1.
void STOPMUSICR() {
    STOPMIDIPLAYLAPC1();
}
