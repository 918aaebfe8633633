// The player the options ask for: the one place where the command line's
// sound and files become player::PlayerSettings.
#pragma once

#include "app/options.h"
#include "player/player.h"

namespace app {

// The song and effect files, the sound (SoundOptions) and what the board and
// the outputs ask of the synthesiser: with a MIDI port the Roland's stream
// plays there, not on the synthesiser (roland_sound off); a render of the
// Roland needs the synthesiser (synth_required). Both boards make sound; a
// run whose outputs take no sound turns that off, and a dry run turns it off
// as well. No report. Any thread; no I/O.
player::PlayerSettings player_settings(const Options& options);

} // namespace app
