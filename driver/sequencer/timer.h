// The tick timer: timer channel 0 of the 8253/8254 reprogrammed to the song's
// tick rate, the timer interrupt (INT 8) taken over, and the per-tick
// dispatch of song events to the selected board.
//
// Its counters (ADTIMER, sequencer/sequencer_data.h) live beside its code.
// The foreground calls INSTALLTIMER, SETTIMERTEMPO and REMOVETIMER while no
// song plays; TIMERROUTINE runs on the timer interrupt only.
#pragma once

#include <cstdint>

// Hardware: 8253/8254 channel 0 and the 8259's end of interrupt.
inline constexpr uint16_t PIT_COMMAND = 0x43;
inline constexpr uint16_t PIT_CHANNEL0 = 0x40;
inline constexpr uint8_t PIT_CH0_SQUARE_WAVE =
    0x36; // channel 0, low then high byte, mode 3, binary
inline constexpr uint16_t PIC_COMMAND = 0x20;
inline constexpr uint8_t PIC_EOI = 0x20; // non-specific end of interrupt

// The divisor while no song sets the rate: 65535 input clocks per interrupt,
// about 18.2068 Hz (not the 65536 of a divisor written as 0).
inline constexpr uint16_t TIMER_DIVISOR_IDLE = 0xFFFF;
// Quirk: the tick rate divides 1192737, not the timer's input clock of 1193182 Hz.
inline constexpr uint32_t TIMER_TEMPO_DIVIDEND = 0x123321;
// Tempos, in beats per minute, whose divisor fits 16 bits at 96 ticks per quarter note.
inline constexpr uint16_t TEMPO_MIN = 12;
inline constexpr uint16_t TEMPO_MAX = 40959;

// Stores the divisor in TIMERDIV and TIMERMOD and gives it to timer channel 0.
void TIMERRATE(uint16_t divisor);
// Divisor 0xFFFF, INPROGRESS 0, vector 8 to TIMERROUTINE (the handler found
// there is kept in OLDINT8 unless it is TIMERROUTINE itself).
void INSTALLTIMER();
// Divisor 0xFFFF; vector 8 back to OLDINT8 if it still holds TIMERROUTINE.
void REMOVETIMER();
// The tick rate for `tempo` beats per minute at TICKSPQ ticks per quarter note.
void SETTIMERTEMPO(uint16_t tempo);
// The INT 8 handler (entered with interrupts disabled).
void TIMERROUTINE();
// Hands a due tick to the selected board's event routine; the ticks until it
// is to be called again (0: at once). 1 while no song plays.
uint16_t EVENTROUTINE();
