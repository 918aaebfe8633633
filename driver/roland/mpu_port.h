// The only code that touches the MPU-401 of the Roland LAPC-I: bytes and
// commands, each wait bounded by 60000 polls of the status port.
#pragma once

#include <cstdint>

inline constexpr uint16_t LAPC_DATA = 0x330;      // data port
inline constexpr uint16_t LAPC_STATUS = 0x331;    // status (read) and command (write) port
inline constexpr uint8_t LAPC_CANNOT_TAKE = 0x40; // status: cannot take a byte now
inline constexpr uint8_t LAPC_NOTHING = 0x80;     // status: no byte to read
inline constexpr uint8_t LAPC_UART = 0x3F;        // command: enter UART mode
inline constexpr uint8_t LAPC_RESET = 0xFF;       // command: reset
inline constexpr uint8_t LAPC_ACK = 0xFE;         // reply: acknowledgement
inline constexpr uint16_t LAPC_POLLS = 60000;     // reads of the status port per wait

void TXLADATA(uint8_t byte);
uint8_t RXLADATA();
void TXLACOM(uint8_t command);
void SWITCHLAPC1TOUART();
void RESETLAPC1();
void ALLLAPCNOTESOFF();
void RCC2();
void ANO2();
void RCC10();
void ANO10();
