// What the tests of MIDI ports share: the halt a port sends after a stop,
// and whether this machine has an ALSA sequencer.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <vector>

namespace rig {

// All Sound Off (120), All Notes Off (123), Reset All Controllers (121) on
// each of the 16 channels, in the order a port sends them: the bytes are
// written out here rather than built from the port's own constants.
inline std::vector<std::vector<uint8_t>> midi_halt_messages() {
    std::vector<std::vector<uint8_t>> halt;
    for (uint8_t channel = 0; channel < 16; ++channel) {
        const uint8_t status = static_cast<uint8_t>(0xB0 | channel);
        halt.push_back({status, 120, 0});
        halt.push_back({status, 123, 0});
        halt.push_back({status, 121, 0});
    }
    return halt;
}

inline bool has_alsa_sequencer() {
    struct stat s {};
    return ::stat("/dev/snd/seq", &s) == 0;
}

} // namespace rig
