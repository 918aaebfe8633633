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

#include <array>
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

// A channel message (its status byte first; 2 or 3 bytes used of `message`)
// as a General MIDI synthesiser hears it under this map, changed in place:
// on a part channel a Program Change selects gm_program(); on the rhythm
// channel a key is gm_rhythm_key() and a Program Change is dropped; Bank
// Select is dropped; everything on a channel nothing listens on is dropped.
// False: dropped.
bool map_to_gm(std::array<uint8_t, 3>& message);

// Whether a system-exclusive message makes a General MIDI synthesiser reset
// its channels (General MIDI System On, General MIDI 2 System On): the parts
// need their set-up again.
bool resets_gm_channels(std::span<const uint8_t> sysex);

// The parts' set-up as General MIDI messages, for a General MIDI receiver:
// for each part channel in turn its power-on instrument (a Program Change of
// gm_program(power_on_program())) and a bend range of BEND_RANGE_SEMITONES
// (RPN 0 through Data Entry, then the null RPN). A Program Change uses two
// of its three bytes.
inline constexpr size_t PART_SETUP_MESSAGES = 7 * (LAST_PART_CHANNEL - FIRST_PART_CHANNEL + 1);
std::array<std::array<uint8_t, 3>, PART_SETUP_MESSAGES> gm_part_setup();

} // namespace outputs::mt32
