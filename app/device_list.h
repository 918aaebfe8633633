// --list-audio-devices: the names --audio-device takes.
#pragma once

#include <ostream>

namespace app {

// Prints the playback devices of SDL's audio driver to `out`, one name a
// line, and gives exit status 0; with none (or no audio at all), one line on
// `err` that says so and exit status 1. Emulation thread (SDL's audio is
// started and stopped here).
int list_audio_devices(std::ostream& out, std::ostream& err);

} // namespace app
