// The song reader: the Standard MIDI File image in the song buffer as both
// boards play it. It finds the first track, reads delta times and lengths,
// consumes meta and system-exclusive events and keeps the play position, the
// loop point and the running status (SEQ, sequencer/sequencer_data.h).
//
// Every byte is read through drv::read_byte, so no read leaves its memory
// block: a position outside the block reads 0.
//
// The work of one timer interrupt is bounded: the reader reads at most
// SONG_BYTES_PER_INTERRUPT_MAX song bytes in one interrupt (SEQ.SONGBYTES
// counts what is left; the timer sets it afresh at the start of every
// interrupt that processes events). Where the allowance runs out inside an
// event, the step stops there, returns 1 and goes on from there on the next
// tick (SEQ.SONGSTEP and the SYSEX* words hold where): a system-exclusive
// event goes on with its next byte; anything else that sends nothing (an
// event's status, type and length, a delta time) is read again from its
// start. No such piece is longer than the song buffer, so each completes
// with a fresh allowance. A song that plays never comes near the bound.
#pragma once

#include "driver/pcdriv.h"

#include <cstdint>
#include <optional>

// Song bytes that one timer interrupt may read: one song buffer's worth.
inline constexpr uint16_t SONG_BYTES_PER_INTERRUPT_MAX = SONG_BUFFER_SIZE;

// Where the next event step goes on (SEQ.SONGSTEP).
inline constexpr uint8_t SONG_AT_EVENT = 0; // at the event at PLAYPTR
inline constexpr uint8_t SONG_IN_SYSEX = 1; // inside a system-exclusive event's bytes
inline constexpr uint8_t SONG_AT_DELTA = 2; // at the delta time that starts at PLAYPTR

// Layout of the song image.
inline constexpr uint16_t SMF_TRACK_LENGTH_HIGH =
    20; // high byte of the low 16 bits of the track length
inline constexpr uint16_t SMF_TRACK_LENGTH_LOW = 21;
inline constexpr uint16_t SMF_TRACK_DATA = 22; // first delta time of the first track

// Status bytes and meta types.
inline constexpr uint8_t MIDI_STATUS_FIRST = 0x80; // below: a data byte (running status)
inline constexpr uint8_t MIDI_SYSTEM_FIRST = 0xF0; // 0xF0..0xFE: system-exclusive event
inline constexpr uint8_t MIDI_SYSEX = 0xF0;        // its one status that is sent
inline constexpr uint8_t MIDI_META = 0xFF;         // meta event
inline constexpr uint8_t META_END_OF_TRACK = 0x2F;
inline constexpr uint8_t META_SET_TEMPO = 0x51;
inline constexpr uint16_t SET_TEMPO_SKIP = 3;    // bytes skipped whatever the length says
inline constexpr uint16_t META_RESTART = 0xFFFF; // PROCESSMETAEVENT: End of Track

// A value read from the song and the position just past what was read.
struct SongRead {
    uint16_t value;
    uint16_t offset;
};

// PLAYLENGTH from offsets 20 and 21 of the image at SEQ.PLAYSEG:SEQ.PLAYPTR;
// PLAYPTR and STARTPTR = that start + 22. Nothing else is examined.
void READMIDIHEADER();

// The variable-length quantity at segment:offset, accumulated in 16 bits
// (the true value modulo 65536), and the offset just past its last byte.
SongRead GETVARLENGTH(uint16_t segment, uint16_t offset);

// A meta event in SEQ.PLAYSEG, offset just past its type byte. End of Track:
// META_RESTART and the offset unchanged; any other type: 0 and the offset
// past the event's data. Nothing when the interrupt's song bytes ran out
// before its length was read.
std::optional<SongRead> PROCESSMETAEVENT(uint8_t type, uint16_t offset);

// A system-exclusive event in SEQ.PLAYSEG with status byte `status`, offset
// just past it: sends 0xF0 first for a status of 0xF0 (a Standard MIDI File
// stores the message without it), then the counted bytes with TXLADATA, as
// stored; gives the offset just past the event. Nothing when the
// interrupt's song bytes ran out first: before its length was read (nothing
// was sent) or inside its bytes (SEQ.SONGSTEP is then SONG_IN_SYSEX).
std::optional<uint16_t> PROCESSSYSEX0(uint8_t status, uint16_t offset);

// Board hooks of the event step.
struct EventBoard {
    // A channel status byte was read from the song and stored in MIDISTATUS
    // (the Roland sends it here); may be nullptr.
    void (*new_status)(uint8_t status);
    // MIDICHANNEL and MIDIDATASIZ are set; the MIDIDATASIZ data bytes lie at
    // data_offset in segment SEQ.PLAYSEG (read them with drv::read_byte); the
    // step moves past them itself afterwards. Called for every channel
    // message, also when MIDIDATASIZ is 0 (a data byte before any status).
    void (*channel_data)(uint16_t data_offset);
};

// One event at SEQ.PLAYPTR: status/running status, meta and system events, the
// data bytes through the board, loop check, next delta time; returns that
// delta time, or 1 where the interrupt's song bytes ran out (the step goes
// on from where it stopped on its next call). Runs on the timer interrupt
// (or a test, which sets SEQ.SONGBYTES as the timer does), never twice at once.
uint16_t song_event_step(const EventBoard& board);
