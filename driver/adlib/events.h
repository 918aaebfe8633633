// The AdLib's event routine CONTEVENTS (declared in adlib/adlib.h): one song
// event per call by the shared event step; Note On and Note Off messages are
// played on the voices that the song's channel tables give each MIDI channel.
#pragma once

#include <cstdint>

inline constexpr uint8_t DRUM_NOTE_FIRST = 35;
inline constexpr int DRUM_NOTES = 22;      // notes 35 to 56
inline constexpr uint8_t DRUM_CHANNEL = 9; // MIDI channel 10 (status low nibble 9)

// Rhythm mode: the voice a Note On on MIDI channel 10 strikes, by note - 35
// (General MIDI percussion keys 35 to 56).
// clang-format off
inline constexpr uint8_t DRUMSOUNDS[DRUM_NOTES] = {
    6,  // 35 Acoustic Bass Drum: bass drum
    6,  // 36 Bass Drum 1: bass drum
    7,  // 37 Side Stick: snare drum
    7,  // 38 Acoustic Snare: snare drum
    7,  // 39 Hand Clap: snare drum
    7,  // 40 Electric Snare: snare drum
    8,  // 41 Low Floor Tom: tom-tom
    10, // 42 Closed Hi-Hat: hi-hat
    8,  // 43 High Floor Tom: tom-tom
    10, // 44 Pedal Hi-Hat: hi-hat
    8,  // 45 Low Tom: tom-tom
    10, // 46 Open Hi-Hat: hi-hat
    8,  // 47 Low-Mid Tom: tom-tom
    8,  // 48 Hi-Mid Tom: tom-tom
    9,  // 49 Crash Cymbal 1: top cymbal
    8,  // 50 High Tom: tom-tom
    9,  // 51 Ride Cymbal 1: top cymbal
    0,  // 52 Chinese Cymbal: melodic voice 0
    0,  // 53 Ride Bell: melodic voice 0
    0,  // 54 Tambourine: melodic voice 0
    0,  // 55 Splash Cymbal: melodic voice 0
    0,  // 56 Cowbell: melodic voice 0
};
// clang-format on

inline constexpr uint8_t NO_VOICE = 0xFF; // the channel plays no voice

// The voice a Note On on the current channel (SEQ.MIDICHANNEL) takes: the
// first free voice of the channel's list, else the one whose note started at
// the smallest song position (the first in the list of equals). NO_VOICE when
// the channel plays no voice.
uint8_t note_on_voice();
// The voice a Note Off on the current channel releases: the first of the
// list holding the note, else the list's last voice. NO_VOICE when none.
uint8_t note_off_voice(uint8_t note);
