// The AdLib side as the rest of the driver reaches it. All three run on the
// emulation thread: the first two in the foreground, CONTEVENTS on the timer
// interrupt through EVENTROUTINE.
#pragma once

#include <cstdint>

// Starts song 0 or 1 on the AdLib from the song buffer: copies the song's
// configuration, clears the chip, programs the voices, installs the timer
// handler and starts the song at its tempo. Any other number plays as song 1.
// Call only while the music is stopped.
void PLAYSONGADLIB(uint16_t song);

// Stops the music: MUSICPLAYFLG = 0, the timer handler removed, every voice
// off, the chip cleared. Call only after PLAYSONGADLIB.
void STOPMIDIPLAYADLIB();

// The AdLib's event routine: one song event; returns the delta time in ticks
// to the next one.
uint16_t CONTEVENTS();
