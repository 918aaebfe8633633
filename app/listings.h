// The requests that print a list and end: --list-midi-ports and
// --list-audio-devices, the names --midi-out and --audio-device take.
#pragma once

#include <ostream>

namespace app {

// Prints the MIDI ports of every MIDI system to `out`, one name a line; each
// system that cannot start is one line on `err`. Exit status 0, or 1 when
// none starts. Emulation thread.
int list_midi_ports(std::ostream& out, std::ostream& err);

// Prints the playback devices of SDL's audio driver to `out`, one name a
// line, and gives exit status 0; with none (or no audio at all), one line on
// `err` that says so and exit status 1. Emulation thread (SDL's audio is
// started and stopped here).
int list_audio_devices(std::ostream& out, std::ostream& err);

} // namespace app
