// Data of the Roland LAPC-I side: intelligent-mode messages and the
// two-channel sound-effect sequencer.
#pragma once

#include <cstdint>

struct RolandData {
    uint8_t FX_FLAG = 0; // non-zero: the effect sequencer takes the Roland's ticks; 0 at stop

    // Intelligent-mode message handler.
    uint8_t MIDIBUFFER[16] = {}; // the message read last, at most 4 bytes; never cleared
    uint16_t MIDIINBYTES = 0;    // bytes read for it after its first two; 0 at each call
    uint8_t DONEPLAY = 0;        // 0xFF once the all-end report (0xFC) came; 0 from playback start

    // Effect channel 1 (ends with a reset of MIDI channel 10) and 2 (MIDI channel 2).
    uint8_t CH1_FLAG = 0;   // non-zero while channel 1 plays a pattern
    uint16_t CH1_PATTP = 0; // offset in FXD of its next event (or of the end marker)
    uint16_t CH1_INTC = 0;  // ticks left to wait before that event
    uint8_t CSB1 = 0;       // the last status byte it sent, for running status
    uint16_t CEL1 = 0;      // length of an event with that status, status byte included
    uint8_t CH2_FLAG = 0;   // non-zero while channel 2 plays a pattern
    uint16_t CH2_PATTP = 0; // offset in FXD of its next event (or of the end marker)
    uint16_t CH2_INTC = 0;  // ticks left to wait before that event
    uint8_t CSB2 = 0;       // the last status byte it sent, for running status
    uint16_t CEL2 = 0;      // length of an event with that status, status byte included
    uint8_t RUN1 = 0;       // 1: the event sender uses channel 1's running status, 0: channel 2's
    uint8_t INT_FLAG = 0;   // exactly 1: the sequencer does nothing on the tick (FX_HOLD)
};
extern RolandData ROL;
