#include "sequencer/song_reader.h"

#include "driver/memory.h"
#include "roland/mpu_port.h"
#include "sequencer/sequencer_data.h"

namespace {

uint8_t song_byte(uint16_t offset) {
    return drv::read_byte(SEQ.PLAYSEG, offset);
}

// Size of the block that holds the song: no position from here on is a song byte.
uint16_t song_block_end() {
    return drv::memory_block(SEQ.PLAYSEG).size;
}

} // namespace

void READMIDIHEADER() {
    const uint16_t start = SEQ.PLAYPTR;
    SEQ.PLAYLENGTH = static_cast<uint16_t>(song_byte(start + SMF_TRACK_LENGTH_HIGH) << 8 |
                                           song_byte(start + SMF_TRACK_LENGTH_LOW));
    SEQ.PLAYPTR = static_cast<uint16_t>(start + SMF_TRACK_DATA);
    SEQ.STARTPTR = SEQ.PLAYPTR;
}

SongRead GETVARLENGTH(uint16_t segment, uint16_t offset) {
    uint16_t value = 0;
    uint8_t byte = 0;
    do {
        byte = drv::read_byte(segment, offset++);
        value = static_cast<uint16_t>((value << 7) + (byte & 0x7F));
    } while ((byte & 0x80) != 0); // ends at the block's end at the latest: outside reads 0
    return {value, offset};
}

SongRead PROCESSMETAEVENT(uint8_t type, uint16_t offset) {
    // Quirk: the length byte behind End of Track is left unread.
    if (type == META_END_OF_TRACK) return {META_RESTART, offset};
    const SongRead length = GETVARLENGTH(SEQ.PLAYSEG, offset);
    uint16_t skip = length.value;
    // Quirk: a Set Tempo skips three bytes whatever its length says; the tempo
    // set at the start stays.
    if (type == META_SET_TEMPO && skip != 0) skip = SET_TEMPO_SKIP;
    return {0, static_cast<uint16_t>(length.offset + skip)};
}

uint16_t PROCESSSYSEX0(uint16_t offset) {
    const SongRead length = GETVARLENGTH(SEQ.PLAYSEG, offset);
    const uint16_t end = song_block_end();
    uint16_t at = length.offset;
    for (uint16_t i = 0; i < length.value; ++i, ++at) {
        // Choice: bytes that a length announces beyond the song buffer are not
        // song bytes; they are not sent.
        if (at >= end) break;
        TXLADATA(song_byte(at));
    }
    return static_cast<uint16_t>(length.offset + length.value);
}

uint16_t song_event_step(const EventBoard& board) {
    uint16_t pos = SEQ.PLAYPTR;
    const uint8_t b = song_byte(pos);
    bool check_loop = true;

    if (b < MIDI_STATUS_FIRST) {
        // Running status: the data bytes of a message with the last status.
    } else {
        ++pos;
        if (b == MIDI_META) {
            const uint8_t type = song_byte(pos++);
            const SongRead meta = PROCESSMETAEVENT(type, pos);
            if (meta.value == META_RESTART) {
                pos = SEQ.STARTPTR;
                check_loop = false;
            } else {
                pos = meta.offset;
            }
        } else if (b >= MIDI_SYSTEM_FIRST) {
            pos = PROCESSSYSEX0(pos);
        } else {
            SEQ.MIDISTATUS = b;
            if (board.new_status != nullptr) board.new_status(b);
        }
    }

    if (b < MIDI_SYSTEM_FIRST) {
        // A channel message, with or without its own status byte.
        SEQ.MIDICHANNEL = SEQ.MIDISTATUS & 0x0F;
        SEQ.MIDIDATASIZ = MIDIDATASIZES[SEQ.MIDISTATUS >> 4];
        if (board.channel_data != nullptr) board.channel_data(pos);
        pos = static_cast<uint16_t>(pos + SEQ.MIDIDATASIZ);
    }

    if (check_loop) {
        // The track is used up once the bytes consumed since its start reach
        // its length; checked between events only, so an event running across
        // the end is completed first.
        const uint16_t consumed = static_cast<uint16_t>(pos - SEQ.STARTPTR);
        // Choice: the end of the song buffer also ends the track, so a track
        // length larger than the file cannot lead the position off the buffer.
        if (consumed >= SEQ.PLAYLENGTH || pos >= song_block_end()) pos = SEQ.STARTPTR;
    }

    SongRead delta = GETVARLENGTH(SEQ.PLAYSEG, pos);
    // Choice: a delta time that reaches the end of the buffer has no event
    // behind it; the track starts again instead.
    if (delta.offset >= song_block_end()) delta = GETVARLENGTH(SEQ.PLAYSEG, SEQ.STARTPTR);
    SEQ.PLAYPTR = delta.offset;
    return delta.value;
}
