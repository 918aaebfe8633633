// The one path to the AdLib board's YM3812 (OPL2): single register writes with
// the chip's settling delays, the clearing of the chip and its two global
// registers 0x08 and 0xBD. Nothing is ever read back from the chip.
#pragma once

#include <cstdint>

// ---- ports ----------------------------------------------------------------------
// Hardware: the register number goes to 0x388, the value to 0x389; reading
// 0x388 gives the status byte, which is read here only for its delay.
inline constexpr uint16_t ADLIB_ADDRESS_PORT = 0x388;
inline constexpr uint16_t ADLIB_STATUS_PORT = 0x388;
inline constexpr uint16_t ADLIB_DATA_PORT = 0x389;

// Hardware: status reads the chip needs after a register number and after a value.
inline constexpr int ADLIB_ADDRESS_DELAY_READS = 6;
inline constexpr int ADLIB_DATA_DELAY_READS = 35;

// ---- global registers ----------------------------------------------------------
// 0x01 test / wave select enable   |  -  | -  | WSE |  -  |  -  |  -  |  -  |  -  |
// 0x04 timer control               | RST | M1 | M2  |  -  |  -  |  -  | S2  | S1  |
// 0x08 CSM / note select           | CSM | NS |  -  |  -  |  -  |  -  |  -  |  -  |
// 0xBD depth / rhythm              | AMD | VD | RHY | BD  | SD  | TOM | TC  | HH  |
inline constexpr uint8_t REG_TEST = 0x01;
inline constexpr uint8_t REG_TIMER_CONTROL = 0x04;
inline constexpr uint8_t REG_NOTESEL = 0x08;
inline constexpr uint8_t REG_RHYTHM = 0xBD;
inline constexpr uint8_t REG_LAST = 0xF5; // the highest register number of the chip

inline constexpr uint8_t TEST_WAVE_SELECT_ENABLE = 0x20; // 0x01: registers 0xE0.. take effect
inline constexpr uint8_t TIMER_MASK_BOTH = 0x60;         // 0x04: mask timers 1 and 2
inline constexpr uint8_t TIMER_RESET_FLAGS = 0x80;       // 0x04: reset timer and IRQ flags
inline constexpr int NOTESEL_SHIFT = 6;                  // 0x08: bit 6
inline constexpr int AMDEPTH_SHIFT = 7;                  // 0xBD: bit 7
inline constexpr int VIBDEPTH_SHIFT = 6;                 // 0xBD: bit 6
inline constexpr int PERCUSSION_SHIFT = 5;               // 0xBD: bit 5, rhythm mode

// Writes one chip register: number to 0x388, six status reads, value to
// 0x389, thirty-five status reads. No range check, no masking.
void ADLIBWRITE(uint8_t reg, uint8_t value);

// Clears the chip: 0 into every register from 0x01 to 0xF5 in ascending
// order, then 0x04 = 0x60, 0x04 = 0x80, 0x01 = 0x20 (248 writes). Changes no
// global of the driver.
void INITADLIB();

// Register 0xBD from AMDEPTH, VIBDEPTH, PERCUSSION and PERCBITS.
void WRITEAMVIBPERC();

// Register 0xBD (WRITEAMVIBPERC), then register 0x08 from NOTESEL.
void WRITEGLOBALS();
