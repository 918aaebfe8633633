// Data of the sequencing core: the play state and running status in the
// driver's data, and the tick timer's own counters kept beside its code.
#pragma once

#include "platform/platform.h"
#include "driver/sequencer/song_reader.h"

#include <cstdint>

struct SequencerData {
    // Play state (16-bit words).
    uint16_t PLAYSEG = 0;    // segment of the song image
    uint16_t PLAYPTR = 0;    // offset of the next byte to read
    uint16_t STARTPTR = 0;   // offset of the track's first delta time
    uint16_t PLAYLENGTH = 0; // low 16 bits of the track length
    // Running status.
    uint8_t MIDISTATUS = 0;   // last channel status byte of the song
    uint8_t MIDICHANNEL = 0;  // its low 4 bits
    uint16_t MIDIDATASIZ = 0; // data bytes of the current channel message
    // Timing and play flag.
    uint16_t TICKSPQ = 96;    // ticks per quarter note
    uint16_t TEMPO = 0;       // beats per minute, recorded at start
    uint8_t MUSICPLAYFLG = 0; // 0 = stopped, 0xFF = playing
    // The bound on one interrupt's work (sequencer/song_reader.h).
    uint16_t SONGBYTES = SONG_BYTES_PER_INTERRUPT_MAX; // song bytes left to read in this interrupt
    uint8_t SONGSTEP = SONG_AT_EVENT;                  // where the next event step goes on
    uint16_t SYSEXPTR = 0;  // next byte of the system-exclusive event being sent
    uint16_t SYSEXLEFT = 0; // its bytes still to send
    uint16_t SYSEXEND = 0;  // the offset just past that event
};
extern SequencerData SEQ;

// The timer's own counters, beside its code rather than in the driver's data.
struct TimerData {
    uint16_t EVENTDELAY = 0;    // ticks until the next event; below zero while one runs
    uint8_t INPROGRESS = 0;     // event routines running, 0 or 1
    uint16_t TIMERDIV = 0;      // divisor last given to timer channel 0
    uint16_t TIMERMOD = 0;      // decides on which ticks the previous handler runs
    platform::FarPtr OLDINT8{}; // the handler in place at installation
};
extern TimerData ADTIMER;

// Data bytes of a channel message, by the high nibble of its status byte.
inline constexpr uint8_t MIDIDATASIZES[16] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 1, 1, 2, 0};
