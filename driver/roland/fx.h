// The two-channel sound-effect sequencer, which can take the song's place on
// the tick, and the host's way to fire effects.
//
// A pattern lies in the effect data area FXD (PCDRIV.FXD, FXD_SIZE bytes,
// loaded from the file "0"); it is a run of items, each an event followed by
// its delta time in ticks (a MIDI variable-length quantity, 0 = the same
// tick), ended by 0xFF where the next event would begin. An event is a status
// byte 0x80-0xFE with its data bytes, or data bytes alone under the channel's
// running status. Every event goes out to the MPU-401 with its status byte.
// Effect channel 1's end resets MIDI channel 10 (0xB9 0x79 0x00), effect
// channel 2's end MIDI channel 2 (0xB1 0x79 0x00).
#pragma once

#include <cstdint>

inline constexpr uint8_t FX_END = 0xFF; // end marker, where an event would begin

// The tick's work while FX_FLAG is set (called by EVENTROUTINE on the timer
// interrupt): serves effect channel 1, then channel 2; always returns 1.
uint16_t ROL_FX_DRIVER();

// Sends the event at `position` in FXD under channel RUN1's running status;
// gives the position just past it.
uint16_t PROCESS_DATA(uint16_t position);
uint16_t SEND_NEXT_EVENT(uint16_t position);

// ---- host interface ----------------------------------------------------------
// Called by the host in the foreground (between key tests), never on the timer
// interrupt. A timer tick may come between any two of the stores they make,
// and each store leaves the sequencer in a state it can serve.

// Starts effect channel `channel` (1 or 2) on the pattern at `offset` in FXD;
// its first event goes out `delay_ticks` ticks after the channel's first tick
// (0: on that tick). A channel that is playing is stopped first, without its
// reset. Stores the channel's flag as 0, then its position and counter, then
// the flag as 0xFF. Returns false, and changes nothing, for a channel other
// than 1 or 2 or an offset at or beyond FXD_SIZE. `between_stores`, when
// given, is called after each store: where a tick may come (tests run one).
bool FX_START(uint8_t channel, uint16_t offset, uint16_t delay_ticks,
              void (*between_stores)() = nullptr);

// Whether effect channel `channel` (1 or 2) plays a pattern; false for any
// other channel.
bool FX_PLAYING(uint8_t channel);

// Effect mode: on, the Roland's ticks serve the effect channels and the song
// waits where it is; off, the song's pending event plays on the next tick.
// Switching on is refused (false, nothing changed) unless the music plays on
// the Roland LAPC-I; switching off always succeeds (true). Stopping the
// Roland's playback switches it off too.
bool FX_ENABLE(bool on);

// Holds the effect channels where they are (nothing sent, no counter moves)
// while on; INT_FLAG is 1 while held and 0 otherwise.
void FX_HOLD(bool on);
