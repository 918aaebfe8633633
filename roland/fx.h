// The two-channel sound-effect sequencer, which can take the song's place on the tick.
#pragma once

#include <cstdint>

uint16_t ROL_FX_DRIVER();
