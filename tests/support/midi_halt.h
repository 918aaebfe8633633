// What the tests of MIDI ports share: the halt a port sends after a stop,
// and whether this machine has an ALSA sequencer.
#pragma once

#include "outputs/midi/midi_bytes.h"

#include <cstdint>
#include <sys/stat.h>
#include <vector>

namespace rig {

// All Sound Off (120), All Notes Off (123), Reset All Controllers (121) on
// each of the 16 channels, in the order a port sends them.
inline std::vector<std::vector<uint8_t>> midi_halt_messages() {
    std::vector<std::vector<uint8_t>> halt;
    namespace midi = outputs::midi;
    for (int channel = 0; channel < midi::CHANNELS; ++channel)
        for (uint8_t controller :
             {midi::ALL_SOUND_OFF, midi::ALL_NOTES_OFF, midi::RESET_ALL_CONTROLLERS})
            halt.push_back({midi::channel_status(midi::CONTROL_CHANGE, channel), controller, 0});
    return halt;
}

inline bool has_alsa_sequencer() {
    struct stat s {};
    return ::stat("/dev/snd/seq", &s) == 0;
}

} // namespace rig
