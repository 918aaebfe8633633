// The sound-effect sequencer: two effect channels that play patterns from the
// effect data area FXD on the Roland's ticks in place of the song.
#include "driver/roland/fx.h"

#include "driver/memory.h"
#include "driver/pcdriv.h"
#include "driver/roland/mpu_port.h"
#include "driver/roland/roland_data.h"
#include "driver/sequencer/sequencer_data.h"
#include "driver/sequencer/song_reader.h"

namespace {

constexpr uint8_t FX_STATUS_BIT = 0x80; // set in a status byte

// One effect channel's state, by reference into ROL.
struct FxChannel {
    uint8_t& flag;
    uint16_t& pattp;
    uint16_t& intc;
};

uint8_t FXD_BYTE(uint16_t position) {
    return drv::read_byte(drv::DATA_SEG, position);
}

// Whether the channel ends at `position` instead of sending an event: at the
// end marker, and also
// Choice: at an event that begins with a data byte while the channel has no
// saved status (saved length 0: such an event has no length), and at a
// position past the end of FXD (a pattern without its end marker). Both end
// the channel as the end marker does, so no tick can loop for ever.
bool FX_AT_END(uint16_t position) {
    if (position >= FXD_SIZE) return true;
    const uint8_t first = FXD_BYTE(position);
    if (first == FX_END) return true;
    const uint16_t saved_length = ROL.RUN1 != 0 ? ROL.CEL1 : ROL.CEL2;
    return (first & FX_STATUS_BIT) == 0 && saved_length == 0;
}

// A due channel (counter 0) sends its events from its position, up to the
// first non-zero delta, which becomes its counter. Returns false when the
// channel has ended instead; its position and counter are then left as the
// tick found them.
bool FX_SEND_DUE(uint16_t& pattp, uint16_t& intc) {
    uint16_t position = pattp;
    for (;;) {
        if (FX_AT_END(position)) return false;
        position = PROCESS_DATA(position);
        const SongRead delta = GETVARLENGTH(drv::DATA_SEG, position);
        position = delta.offset;
        if (delta.value != 0) {
            pattp = position;
            intc = delta.value;
            return true;
        }
    }
}

void CH1_OFF() {
    RCC10();
    ROL.CH1_FLAG = 0;
}

void CH2_OFF() {
    RCC2();
    ROL.CH2_FLAG = 0;
}

// The counter counts down on every tick the channel plays on, also on one
// that sent events.
void CH1_WAIT() {
    --ROL.CH1_INTC;
}
void CH2_WAIT() {
    --ROL.CH2_INTC;
}

uint16_t FIN_FX_CALL() {
    return 1;
}

// An event without a status byte: the channel's saved status goes out first,
// then the rest of an event of the saved length from the pattern.
uint16_t OLD_EVENT_ENTRY(uint16_t position) {
    const bool run1 = ROL.RUN1 != 0;
    TXLADATA(run1 ? ROL.CSB1 : ROL.CSB2);
    const uint16_t length = run1 ? ROL.CEL1 : ROL.CEL2;
    for (uint16_t i = 1; i < length; ++i) TXLADATA(FXD_BYTE(position++));
    return position;
}

FxChannel FX_CHANNEL(uint8_t channel) {
    if (channel == 1) return {ROL.CH1_FLAG, ROL.CH1_PATTP, ROL.CH1_INTC};
    return {ROL.CH2_FLAG, ROL.CH2_PATTP, ROL.CH2_INTC};
}

} // namespace

uint16_t SEND_NEXT_EVENT(uint16_t position) {
    const uint8_t status = FXD_BYTE(position);
    if ((status & FX_STATUS_BIT) == 0) return OLD_EVENT_ENTRY(position);
    const uint16_t length = static_cast<uint16_t>(MIDIDATASIZES[status >> 4] + 1);
    if (ROL.RUN1 != 0) {
        ROL.CSB1 = status;
        ROL.CEL1 = length;
    } else {
        ROL.CSB2 = status;
        ROL.CEL2 = length;
    }
    SEQ.MIDIDATASIZ = length;
    for (uint16_t i = 0; i < length; ++i) TXLADATA(FXD_BYTE(position++));
    return position;
}

// Quirk: a pure forwarder to SEND_NEXT_EVENT.
uint16_t PROCESS_DATA(uint16_t position) {
    return SEND_NEXT_EVENT(position);
}

uint16_t ROL_FX_DRIVER() {
    if (ROL.INT_FLAG == 1) return FIN_FX_CALL();
    // Each flag is tested before its channel's position and counter are read:
    // the foreground stores them first and the flag last.
    if (ROL.CH1_FLAG != 0) {
        ROL.RUN1 = 1;
        if (ROL.CH1_INTC != 0 || FX_SEND_DUE(ROL.CH1_PATTP, ROL.CH1_INTC)) {
            CH1_WAIT();
        } else {
            CH1_OFF();
        }
    }
    if (ROL.CH2_FLAG != 0) {
        ROL.RUN1 = 0;
        if (ROL.CH2_INTC != 0 || FX_SEND_DUE(ROL.CH2_PATTP, ROL.CH2_INTC)) {
            CH2_WAIT();
        } else {
            CH2_OFF();
        }
    }
    return FIN_FX_CALL();
}

// ---- host interface ----------------------------------------------------------

bool FX_START(uint8_t channel, uint16_t offset, uint16_t delay_ticks, void (*between_stores)()) {
    if ((channel != 1 && channel != 2) || offset >= FXD_SIZE) return false;
    const FxChannel ch = FX_CHANNEL(channel);
    const auto tick_may_come = [between_stores] {
        if (between_stores) between_stores();
    };
    // A timer tick may come between any two stores: volatile keeps the
    // compiler from merging or reordering them.
    *static_cast<volatile uint8_t*>(&ch.flag) = 0;
    tick_may_come();
    *static_cast<volatile uint16_t*>(&ch.pattp) = offset;
    tick_may_come();
    *static_cast<volatile uint16_t*>(&ch.intc) = delay_ticks;
    tick_may_come();
    *static_cast<volatile uint8_t*>(&ch.flag) = 0xFF;
    tick_may_come();
    return true;
}

bool FX_PLAYING(uint8_t channel) {
    if (channel != 1 && channel != 2) return false;
    return FX_CHANNEL(channel).flag != 0;
}

bool FX_ENABLE(bool on) {
    if (!on) {
        ROL.FX_FLAG = 0;
        return true;
    }
    if (SEQ.MUSICPLAYFLG == 0 || PCDRIV.BOARDFLG != 0) return false;
    ROL.FX_FLAG = 0xFF;
    return true;
}

void FX_HOLD(bool on) {
    ROL.INT_FLAG = on ? 1 : 0;
}
