// The bytes of the MIDI wire protocol that the host side reads and writes:
// status bytes, the controllers it acts on, and the system-exclusive frame.
// One place for them, so a parser, a synthesiser, a port and a capture agree.
//
// A channel status byte is its kind in the high nibble and the channel
// (0..15, 0 is MIDI channel 1) in the low nibble.
//
// Constants and pure functions only, no host library; any thread.
// The driver keeps names of its own (driver/ includes only driver/ and
// platform/platform.h).
#pragma once

#include <array>
#include <cstdint>

namespace outputs::midi {

inline constexpr int CHANNELS = 16;

// Status bytes
inline constexpr uint8_t STATUS_BIT = 0x80;   // set in every status byte, clear in data bytes
inline constexpr uint8_t STATUS_MASK = 0xF0;  // a channel status's kind
inline constexpr uint8_t CHANNEL_MASK = 0x0F; // a channel status's channel

inline constexpr uint8_t NOTE_OFF = 0x80;
inline constexpr uint8_t NOTE_ON = 0x90; // velocity 0 is a Note Off
inline constexpr uint8_t KEY_PRESSURE = 0xA0;
inline constexpr uint8_t CONTROL_CHANGE = 0xB0;
inline constexpr uint8_t PROGRAM_CHANGE = 0xC0;
inline constexpr uint8_t CHANNEL_PRESSURE = 0xD0;
inline constexpr uint8_t PITCH_BEND = 0xE0;

inline constexpr uint8_t SYSEX = 0xF0;                   // system exclusive: F0 .. F7
inline constexpr uint8_t TIME_CODE_QUARTER_FRAME = 0xF1; // one data byte
inline constexpr uint8_t SONG_POSITION = 0xF2;           // two data bytes
inline constexpr uint8_t SONG_SELECT = 0xF3;             // one data byte
inline constexpr uint8_t END_OF_SYSEX = 0xF7;            // ends it
inline constexpr uint8_t FIRST_REAL_TIME = 0xF8; // F8..FF: one byte, anywhere, even inside others
inline constexpr uint8_t SYSTEM_RESET = 0xFF;

// A Standard MIDI File's meta events (FF, type, length, data): in a file, where
// FF is no System Reset.
inline constexpr uint8_t META_EVENT = 0xFF;
inline constexpr uint8_t META_TEXT = 0x01;
inline constexpr uint8_t META_END_OF_TRACK = 0x2F;
inline constexpr uint8_t META_SET_TEMPO = 0x51; // three bytes: microseconds a quarter note

// Controllers (the first data byte of a Control Change)
inline constexpr uint8_t BANK_SELECT = 0;
inline constexpr uint8_t BANK_SELECT_LSB = 32;
inline constexpr uint8_t ALL_SOUND_OFF = 120;
inline constexpr uint8_t RESET_ALL_CONTROLLERS = 121;
inline constexpr uint8_t ALL_NOTES_OFF = 123;

// The halt: the controllers (value 0) sent on each of the 16 channels, in
// this order, to silence a receiver from outside the music.
//
// To a MIDI port: All Sound Off first, so that a receiver that knows it cuts
// every voice at once, release tails included; then All Notes Off, so that
// one that does not know it still releases its notes; then Reset All
// Controllers, whose lifted sustain pedal ends the notes the pedal held.
inline constexpr std::array<uint8_t, 3> PORT_HALT_CONTROLLERS = {ALL_SOUND_OFF, ALL_NOTES_OFF,
                                                                 RESET_ALL_CONTROLLERS};
// To FluidSynth (the program's synthesiser and the page's): All Sound Off
// last. FluidSynth turns a voice it has just cut back into a release when a
// Note Off reaches it in the same block, as All Notes Off and the sustain
// pedal that Reset All Controllers lifts would send.
inline constexpr std::array<uint8_t, 3> SYNTH_HALT_CONTROLLERS = {
    ALL_NOTES_OFF, RESET_ALL_CONTROLLERS, ALL_SOUND_OFF};

// Whether `byte` is the status of a channel message (0x80..0xEF), the kind a
// receiver keeps as running status.
constexpr bool is_channel_status(uint8_t byte) {
    return byte >= STATUS_BIT && byte < SYSEX;
}

// The status byte of message kind `kind` (one of the channel statuses above)
// on `channel` (0..15).
constexpr uint8_t channel_status(uint8_t kind, int channel) {
    return static_cast<uint8_t>(kind | (channel & CHANNEL_MASK));
}

} // namespace outputs::midi
