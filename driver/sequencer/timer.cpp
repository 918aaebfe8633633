#include "driver/sequencer/timer.h"

#include "driver/adlib/adlib.h"
#include "driver/pcdriv.h"
#include "platform/platform.h"
#include "driver/roland/fx.h"
#include "driver/roland/playback.h"
#include "driver/roland/roland_data.h"
#include "driver/sequencer/sequencer_data.h"

#include <algorithm>

namespace {

constexpr uint32_t SECONDS_PER_MINUTE = 60;

// Choice: at most this many calls of the event routine in one interrupt, and
// at most SONG_BYTES_PER_INTERRUPT_MAX song bytes read in it. No pass through
// the song buffer holds more events or bytes, so a song that plays at all
// never comes near either; a song whose every delta time is 0 (a buffer of
// zeros, when no song was loaded), or whose lengths make one event run over
// the whole buffer, reaches one on every tick, and the rest is left for the
// next tick, so the interrupt always returns, and soon.
constexpr uint16_t EVENTS_PER_INTERRUPT_MAX = SONG_BUFFER_SIZE;

platform::FarPtr vector8() {
    return {platform::peek_word(platform::IVT_SEGMENT, platform::INT8_OFFSET_ADDR),
            platform::peek_word(platform::IVT_SEGMENT, platform::INT8_SEGMENT_ADDR)};
}

void set_vector8(platform::FarPtr target) {
    platform::poke_word(platform::IVT_SEGMENT, platform::INT8_OFFSET_ADDR, target.offset);
    platform::poke_word(platform::IVT_SEGMENT, platform::INT8_SEGMENT_ADDR, target.segment);
}

} // namespace

void TIMERRATE(uint16_t divisor) {
    ADTIMER.TIMERDIV = divisor;
    ADTIMER.TIMERMOD = divisor;
    platform::outp(PIT_COMMAND, PIT_CH0_SQUARE_WAVE);
    platform::outp(PIT_CHANNEL0, static_cast<uint8_t>(divisor));
    platform::outp(PIT_CHANNEL0, static_cast<uint8_t>(divisor >> 8));
}

void INSTALLTIMER() {
    TIMERRATE(TIMER_DIVISOR_IDLE);
    ADTIMER.INPROGRESS = 0;
    platform::cli();
    const platform::FarPtr mine = platform::code_address(TIMERROUTINE);
    const platform::FarPtr current = vector8();
    // Choice: installed again without a removal, the handler keeps the one it
    // replaced first; saving itself would make it chain to itself.
    if (current != mine) ADTIMER.OLDINT8 = current;
    set_vector8(mine);
    platform::sti();
}

void REMOVETIMER() {
    TIMERRATE(TIMER_DIVISOR_IDLE);
    platform::cli();
    // Choice: only a vector that holds this handler is given back, so a
    // removal without an installation restores nothing that was never saved.
    if (vector8() == platform::code_address(TIMERROUTINE)) set_vector8(ADTIMER.OLDINT8);
    platform::sti();
}

void SETTIMERTEMPO(uint16_t tempo) {
    // Choice: tempos outside 12..40959 are clamped, so the ticks per second
    // are never 0 and the divisor always fits 16 bits.
    tempo = std::clamp(tempo, TEMPO_MIN, TEMPO_MAX);
    const auto ticks_per_second =
        static_cast<uint16_t>(static_cast<uint32_t>(tempo) * SEQ.TICKSPQ / SECONDS_PER_MINUTE);
    auto divisor = static_cast<uint16_t>(TIMER_TEMPO_DIVIDEND / ticks_per_second);
    divisor |= 1;
    TIMERRATE(divisor);
}

void TIMERROUTINE() {
    // The previous handler still gets its ticks at its own average rate: once
    // per 65536 input clocks, when TIMERMOD carries. It ends the interrupt itself.
    const uint32_t sum = static_cast<uint32_t>(ADTIMER.TIMERMOD) + ADTIMER.TIMERDIV;
    ADTIMER.TIMERMOD = static_cast<uint16_t>(sum);
    if (sum > 0xFFFF) {
        platform::call_interrupt(ADTIMER.OLDINT8);
    } else {
        platform::outp(PIC_COMMAND, PIC_EOI);
    }

    if (--ADTIMER.EVENTDELAY != 0) return;
    if (ADTIMER.INPROGRESS != 0) return;

    SEQ.SONGBYTES = SONG_BYTES_PER_INTERRUPT_MAX;
    for (uint16_t calls = 1;; ++calls) {
        ++ADTIMER.INPROGRESS;
        platform::sti(); // later ticks nest and count EVENTDELAY below zero
        const uint16_t d = EVENTROUTINE();
        platform::cli();
        --ADTIMER.INPROGRESS;

        const auto late = static_cast<uint16_t>(-ADTIMER.EVENTDELAY); // ticks that passed meanwhile
        if (late < d) {
            ADTIMER.EVENTDELAY = static_cast<uint16_t>(ADTIMER.EVENTDELAY + d);
            platform::sti();
            return;
        }
        // The song reader has read all the song bytes one interrupt may.
        if (calls == EVENTS_PER_INTERRUPT_MAX || SEQ.SONGBYTES == 0) {
            ADTIMER.EVENTDELAY = 1;
            platform::sti();
            return;
        }
        // Due already: processed at once; lateness beyond d is dropped.
        ADTIMER.EVENTDELAY = 0;
    }
}

uint16_t EVENTROUTINE() {
    if (SEQ.MUSICPLAYFLG == 0) return 1;
    if (PCDRIV.BOARDFLG != 0) return CONTEVENTS();
    if (ROL.FX_FLAG != 0) return ROL_FX_DRIVER();
    return ROLEVENTROUTINE();
}
