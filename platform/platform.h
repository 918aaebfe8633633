// The one interface through which the driver reaches the PC.
//
// On DOS these would be IN/OUT, CLI/STI, the interrupt vector table, INT 21h
// and INT 16h. Here they are served by the emulated PC (platform/machine.h)
// that the host has bound with platform::Binding. Every function is called
// from the emulation thread only: the driver's foreground and its interrupt
// handlers, which the emulated PC runs on that same thread.
//
// Time: nothing here reads a clock. Each port access costs one PIT input
// clock of virtual time (1 193 182 per second); the idle calls
// (bios_key_waiting, bios_get_key) are where time passes otherwise.
// A pending timer interrupt is delivered after a port access, on sti/popf
// that enables interrupts, and in the idle calls.
#pragma once

#include <cstdint>

namespace platform {

// Real-mode far pointer as the interrupt vector table stores it: offset word
// first, segment word second.
struct FarPtr {
    uint16_t offset = 0;
    uint16_t segment = 0;
    friend bool operator==(const FarPtr&, const FarPtr&) = default;
};

// A routine that is entered by an interrupt or a far call through a vector.
using Routine = void (*)();

// Interrupt vector 8: offset word at 0000:0020, segment word at 0000:0022.
inline constexpr uint16_t IVT_SEGMENT = 0x0000;
inline constexpr uint16_t INT8_OFFSET_ADDR = 0x0020;
inline constexpr uint16_t INT8_SEGMENT_ADDR = 0x0022;

// Flags word bit of the interrupt-enable flag, as PUSHF stores it.
inline constexpr uint16_t FLAG_IF = 0x0200;

// ---- port I/O ---------------------------------------------------------------
uint8_t inp(uint16_t port);              // IN AL, DX: one PIT clock
void outp(uint16_t port, uint8_t value); // OUT DX, AL: one PIT clock

// ---- interrupt flag -----------------------------------------------------------
void cli();
void sti();                // delivers a pending interrupt at once
uint16_t pushf();          // flags word; FLAG_IF tells whether enabled
void popf(uint16_t flags); // restores the interrupt flag from a pushf word

// ---- real-mode memory ---------------------------------------------------------
// Word access to conventional memory. Only the interrupt vector table
// (0000:0000 to 0000:03FF) is backed; other addresses read 0 and ignore writes.
uint16_t peek_word(uint16_t segment, uint16_t offset);
void poke_word(uint16_t segment, uint16_t offset, uint16_t value);

// Far address of a routine of the driver's code, as a linker would have
// placed it. The same routine always has the same address.
FarPtr code_address(Routine routine);

// PUSHF; CALL FAR target: runs the code at target as an interrupt handler,
// with interrupts disabled inside; its IRET restores the caller's flags.
// An address that holds no code behaves as a lone IRET.
void call_interrupt(FarPtr target);

// ---- DOS (INT 21h) ---------------------------------------------------------------
// Function 3Dh, access mode 0: the handle, or -1 when the open fails.
int dos_open(const char* name);
// Function 42h: origin 0 = start, 1 = current, 2 = end; the new position.
uint32_t dos_seek(int handle, uint8_t origin, int32_t offset);
// Function 3Fh: reads up to count bytes to dest; the bytes read.
uint16_t dos_read(int handle, uint8_t* dest, uint16_t count);
// Function 3Eh.
void dos_close(int handle);
// Function 09h: writes the string up to, not including, its '$'.
void dos_print(const char* dollar_terminated);
// Function 4Ch: records the return code; the caller returns to its host.
void dos_exit(uint8_t return_code);

// ---- BIOS keyboard (INT 16h) ---------------------------------------------------
// Function 0: waits for a key and takes it; character code in the low byte,
// scan code in the high byte.
uint16_t bios_get_key();
// Function 1: whether a key waits, without taking it.
bool bios_key_waiting();

} // namespace platform
