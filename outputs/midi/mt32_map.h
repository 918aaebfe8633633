// The LAPC-I (a synthesiser of Roland's MT-32 family) as a General MIDI
// synthesiser hears it: which channels it listens on, which General MIDI
// instrument is nearest each of its preset instruments and rhythm keys, and
// which system-exclusive messages are its own.
//
// Channels are numbered as in the status byte's low nibble: 0 is MIDI
// channel 1. At power-on the LAPC-I's eight melodic parts listen on MIDI
// channels 2 to 9 and its rhythm part on channel 10; nothing listens on
// channels 1 and 11 to 16. Its preset patches bend by 12 semitones either way.
//
// Pure functions over fixed tables; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace outputs::mt32 {

inline constexpr int FIRST_PART_CHANNEL = 1; // MIDI channel 2
inline constexpr int LAST_PART_CHANNEL = 8;  // MIDI channel 9
inline constexpr int RHYTHM_CHANNEL = 9;     // MIDI channel 10
inline constexpr int BEND_RANGE_SEMITONES = 12;

// Whether a melodic part listens on `channel` (0..15).
constexpr bool is_part_channel(int channel) {
    return channel >= FIRST_PART_CHANNEL && channel <= LAST_PART_CHANNEL;
}
// Whether any part, the rhythm part included, listens on `channel` (0..15).
constexpr bool listens_on(int channel) {
    return is_part_channel(channel) || channel == RHYTHM_CHANNEL;
}

// The General MIDI program (0..127) nearest in sound to the MT-32's preset
// instrument `program` (0..127, the Program Change number; the owner's
// manual numbers them 1..128).
uint8_t gm_program(uint8_t program);

// The MT-32 program (0..127) of the part on `channel` at power-on, before any
// Program Change. `channel` is a part channel.
uint8_t power_on_program(int channel);

// The General MIDI kit's key for the rhythm part's `key`, or nothing where
// the LAPC-I's key has no sound or the kit has nothing like it.
std::optional<uint8_t> gm_rhythm_key(uint8_t key);

// Whether a whole system-exclusive message (F0 .. F7) is addressed to the
// MT-32 family: Roland (41), any device, model 16.
bool is_own_sysex(std::span<const uint8_t> message);

} // namespace outputs::mt32
