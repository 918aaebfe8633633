// The MPU-401's intelligent-mode messages that arrive while TXLACOM waits for
// the acknowledgement of a command. Each call takes one message: the byte that
// TXLACOM read, and whatever belongs to it, read here with RXLADATA.
//
//   0x00-0xEF  timing byte; a recorded MIDI message or a mark follows
//   0xF0-0xF7  request for the data of track 1 to 8
//   0xFC       all end
//   others     nothing to do (0xFE, the acknowledgement, never gets here)
#include "driver/roland/lacom.h"

#include "driver/roland/mpu_port.h"
#include "driver/roland/roland_data.h"
#include "driver/sequencer/sequencer_data.h"

namespace {

constexpr uint8_t LA_TIMING_LAST = 0xEF;    // timing bytes are 0x00-0xEF
constexpr uint8_t LA_TRACK_REQ_LAST = 0xF7; // track data requests are 0xF0-0xF7
constexpr uint8_t LA_ALL_END = 0xFC;        // message: every track has ended
constexpr uint8_t LA_MARK_FIRST = 0xF0;     // after a timing byte, 0xF0 up is a mark
constexpr uint8_t LA_DATA_END = 0xFC;       // mark: this track has no more data
constexpr uint8_t LA_STATUS_BIT = 0x80;     // set in a MIDI status byte

// A timing byte was read; the recorded message behind it goes to MIDIBUFFER
// and no further.
void MIDITIMEBYTE() {
    const uint8_t next = RXLADATA();
    ROL.MIDIBUFFER[1] = next;
    int16_t to_read = 0;
    if ((next & LA_STATUS_BIT) == 0) {
        // MIDIRUNNING: the first data byte under running status; the count
        // is whatever status byte the driver saw last.
        to_read = static_cast<int16_t>(SEQ.MIDIDATASIZ - 1);
    } else if (next >= LA_MARK_FIRST) {
        return; // MPUMARK: nothing more belongs to it
    } else {
        to_read = MIDIDATASIZES[next >> 4];
        SEQ.MIDIDATASIZ = static_cast<uint16_t>(to_read);
    }
    for (int16_t i = 0; i < to_read; ++i) {
        const uint8_t data = RXLADATA();
        ++ROL.MIDIINBYTES;
        // Choice: a count larger than any message (only a corrupted
        // MIDIDATASIZ could give one) is still read, but never stored past
        // the buffer's end.
        const unsigned position = 1u + ROL.MIDIINBYTES;
        if (position < sizeof ROL.MIDIBUFFER) ROL.MIDIBUFFER[position] = data;
    }
}

// The driver has no track data for the MPU-401: every track is at its end.
void NONLF() {
    TXLADATA(0x00); // timing byte: no delay
    TXLADATA(LA_DATA_END);
}

// Quirk: a pure forwarder; its step NONLF sends the answer.
void TRACKDATAREQ() {
    NONLF();
}

void ALLEND() {
    ROL.DONEPLAY = 0xFF;
}

} // namespace

void PROCESSLACOM(uint8_t byte) {
    ROL.MIDIBUFFER[0] = byte;
    ROL.MIDIINBYTES = 0;
    if (byte <= LA_TIMING_LAST) {
        MIDITIMEBYTE();
    } else if (byte <= LA_TRACK_REQ_LAST) {
        TRACKDATAREQ();
    } else if (byte == LA_ALL_END) {
        ALLEND();
    }
}
