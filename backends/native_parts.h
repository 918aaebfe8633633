// The sound parts of Debian's libraries, for the program and libkestravon:
// libadplug's chip cores (backends/adplug.h), libsoxr's resampler
// (backends/soxr.h) and FluidSynth (backends/fluidsynth.h).
#pragma once

#include "player/player.h"

namespace player {

// Every part filled in. Any thread.
SoundParts native_sound_parts();

} // namespace player
