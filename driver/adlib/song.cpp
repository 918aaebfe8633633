#include "driver/adlib/song.h"

#include "driver/adlib/adlib.h"
#include "driver/adlib/adlib_data.h"
#include "driver/adlib/opl_access.h"
#include "driver/adlib/patches.h"
#include "driver/adlib/voices.h"
#include "driver/memory.h"
#include "driver/pcdriv.h"
#include "driver/sequencer/sequencer_data.h"
#include "driver/sequencer/song_reader.h"
#include "driver/sequencer/timer.h"

#include <cstring>

namespace {

constexpr int PATCHES_COPIED = 8; // voices 0 to 7; voice 8 keeps SONGV0[8]

} // namespace

void PLAYSONGADLIB(uint16_t song) {
    // Choice: a song without a configuration of its own plays as song 1,
    // with the configuration and tempo of the console program's song.
    if (song >= SONG_CONFIGS) song = 1;
    ADL.CURRENTSONG = song;

    std::memcpy(ADL.CHANNVOICES, SONGADCONFIG + SONGADNVOICES[song], sizeof ADL.CHANNVOICES);
    std::memcpy(ADL.CHANVOICES, SONGADCONFIG + SONGADCVOICES[song], sizeof ADL.CHANVOICES);
    std::memcpy(ADL.SONGV0, SONGADCONFIG + SONGADPATCHES[song], PATCHES_COPIED);
    std::memcpy(ADL.ADTRANSPOSES, SONGADCONFIG + SONGADTRANSP[song], sizeof ADL.ADTRANSPOSES);
    ADL.PERCUSSION = SONGADPERCS[song]; // before the chip is programmed: all below depends on it

    INITADLIB();
    WRITEGLOBALS();
    INITALLVOICES();
    SETUPSONGVOICES(ADL.SONGV0);

    SEQ.MUSICPLAYFLG = 0;
    INSTALLTIMER();
    PLAYMIDIFILEADLIB(SONGTEMPOS[ADL.CURRENTSONG], drv::SONG_SEG, 0);
}

void PLAYMIDIFILEADLIB(uint16_t tempo, uint16_t segment, uint16_t offset) {
    SEQ.PLAYSEG = segment;
    SEQ.PLAYPTR = offset;
    SEQ.TEMPO = tempo;
    SETTIMERTEMPO(tempo);
    READMIDIHEADER();
    // The first delta time counts only on the repeats.
    SEQ.PLAYPTR = GETVARLENGTH(SEQ.PLAYSEG, SEQ.PLAYPTR).offset;
    ADTIMER.EVENTDELAY = 1;
    SEQ.MUSICPLAYFLG = 0xFF; // last: no event before the song is ready
}

void STOPMIDIPLAYADLIB() {
    SEQ.MUSICPLAYFLG = 0; // first: no event from here on
    REMOVETIMER();
    ALLNOTESOFF();
    INITADLIB();
}
