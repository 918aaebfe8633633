// The sound parts of Debian's libraries, for the program and libkestravon:
// libadplug's chip cores (outputs/opl/adplug_cores.h), libsoxr's resampler
// (outputs/audio/soxr_resampler.h) and FluidSynth (outputs/midi/synth_renderer.h).
#pragma once

#include "player/player.h"

namespace player {

// Every part filled in. Any thread.
SoundParts native_sound_parts();

} // namespace player
