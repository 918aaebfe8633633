// Data of the Roland LAPC-I side: intelligent-mode messages and the
// two-channel sound-effect sequencer.
#pragma once

#include <cstdint>

struct RolandData {
    uint8_t FX_FLAG = 0; // non-zero: the effect sequencer takes the Roland's ticks

    // Intelligent-mode message handler.
    uint8_t MIDIBUFFER[16] = {}; // the message read last
    uint16_t MIDIINBYTES = 0;    // further data bytes read for it
    uint8_t DONEPLAY = 0;        // 0xFF once the all-end report came

    // Effect channel 1 (ends with a reset of MIDI channel 10) and 2 (MIDI channel 2).
    uint8_t CH1_FLAG = 0;
    uint16_t CH1_PATTP = 0;
    uint16_t CH1_INTC = 0;
    uint8_t CSB1 = 0;
    uint16_t CEL1 = 0;
    uint8_t CH2_FLAG = 0;
    uint16_t CH2_PATTP = 0;
    uint16_t CH2_INTC = 0;
    uint8_t CSB2 = 0;
    uint16_t CEL2 = 0;
    uint8_t RUN1 = 0;     // 1: channel 1's running status is in use, 0: channel 2's
    uint8_t INT_FLAG = 0; // exactly 1: the sequencer holds
};
extern RolandData ROL;
