#include "driver/sequencer/song_reader.h"

#include "driver/memory.h"
#include "driver/roland/mpu_port.h"
#include "driver/sequencer/sequencer_data.h"

#include <algorithm>

namespace {

// The step's result where the interrupt's song bytes ran out: go on at the next tick.
constexpr uint16_t GO_ON_NEXT_TICK = 1;

uint8_t song_byte(uint16_t offset) {
    return drv::read_byte(SEQ.PLAYSEG, offset);
}

// Size of the block that holds the song: no position from here on is a song byte.
uint16_t song_block_end() {
    return drv::memory_block(SEQ.PLAYSEG).size;
}

// Takes `count` bytes from what this interrupt may still read of the song.
// Where fewer are left, the rest is given up too, so that the timer ends the
// interrupt, and false is returned.
bool take_song_bytes(uint16_t count) {
    if (SEQ.SONGBYTES < count) {
        SEQ.SONGBYTES = 0;
        return false;
    }
    SEQ.SONGBYTES = static_cast<uint16_t>(SEQ.SONGBYTES - count);
    return true;
}

// The variable-length quantity at segment:offset; `take` is asked before
// each byte read inside the block and may refuse it (nothing is then given).
// Outside the block a byte reads 0, which ends the quantity.
template <typename Take>
std::optional<SongRead> read_quantity(uint16_t segment, uint16_t offset, Take take) {
    const uint16_t end = drv::memory_block(segment).size;
    uint16_t value = 0;
    uint8_t byte = 0;
    do {
        if (offset < end && !take()) return std::nullopt;
        byte = drv::read_byte(segment, offset++);
        value = static_cast<uint16_t>((value << 7) + (byte & 0x7F));
    } while ((byte & 0x80) != 0);
    return SongRead{value, offset};
}

// A quantity in the song, its bytes taken from the interrupt's allowance.
std::optional<SongRead> song_quantity(uint16_t offset) {
    return read_quantity(SEQ.PLAYSEG, offset, [] { return take_song_bytes(1); });
}

// Sends what is left of the system-exclusive event being sent; false where
// the allowance ran out first (the rest goes out on the next tick).
bool send_sysex_bytes() {
    while (SEQ.SYSEXLEFT != 0) {
        if (!take_song_bytes(1)) return false;
        TXLADATA(song_byte(SEQ.SYSEXPTR));
        ++SEQ.SYSEXPTR;
        --SEQ.SYSEXLEFT;
    }
    return true;
}

// Where an event ends: the offset of its delta time, and whether the track
// length is to be checked there.
struct EventEnd {
    uint16_t offset;
    bool check_loop;
};

// The event at PLAYPTR, up to its end; nothing where the allowance ran out
// (SONGSTEP says where to go on). Nothing is sent or changed before every
// byte of the event but a system-exclusive event's own has been taken.
std::optional<EventEnd> read_event(const EventBoard& board) {
    uint16_t pos = SEQ.PLAYPTR;
    if (!take_song_bytes(1)) return std::nullopt;
    const uint8_t b = song_byte(pos);
    if (b >= MIDI_STATUS_FIRST) ++pos;

    if (b == MIDI_META) {
        if (!take_song_bytes(1)) return std::nullopt;
        const uint8_t type = song_byte(pos++);
        const std::optional<SongRead> meta = PROCESSMETAEVENT(type, pos);
        if (!meta) return std::nullopt;
        if (meta->value == META_RESTART) return EventEnd{SEQ.STARTPTR, false};
        return EventEnd{meta->offset, true};
    }
    if (b >= MIDI_SYSTEM_FIRST) {
        const std::optional<uint16_t> end = PROCESSSYSEX0(b, pos);
        if (!end) return std::nullopt;
        return EventEnd{*end, true};
    }

    // A channel message, with or without its own status byte.
    const uint8_t status = b < MIDI_STATUS_FIRST ? SEQ.MIDISTATUS : b;
    const uint8_t size = MIDIDATASIZES[status >> 4];
    if (!take_song_bytes(size)) return std::nullopt;
    if (b >= MIDI_STATUS_FIRST) {
        SEQ.MIDISTATUS = b;
        if (board.new_status != nullptr) board.new_status(b);
    }
    SEQ.MIDICHANNEL = SEQ.MIDISTATUS & 0x0F;
    SEQ.MIDIDATASIZ = size;
    if (board.channel_data != nullptr) board.channel_data(pos);
    return EventEnd{static_cast<uint16_t>(pos + size), true};
}

// The delta time at PLAYPTR; PLAYPTR then designates the next event.
uint16_t next_delta() {
    SEQ.SONGSTEP = SONG_AT_DELTA;
    std::optional<SongRead> delta = song_quantity(SEQ.PLAYPTR);
    if (!delta) return GO_ON_NEXT_TICK;
    // Choice: a delta time that reaches the end of the buffer has no event
    // behind it; the track starts again instead.
    if (delta->offset >= song_block_end()) {
        SEQ.PLAYPTR = SEQ.STARTPTR;
        delta = song_quantity(SEQ.STARTPTR);
        if (!delta) return GO_ON_NEXT_TICK;
    }
    SEQ.PLAYPTR = delta->offset;
    SEQ.SONGSTEP = SONG_AT_EVENT;
    return delta->value;
}

} // namespace

void READMIDIHEADER() {
    const uint16_t start = SEQ.PLAYPTR;
    SEQ.PLAYLENGTH = static_cast<uint16_t>(song_byte(start + SMF_TRACK_LENGTH_HIGH) << 8 |
                                           song_byte(start + SMF_TRACK_LENGTH_LOW));
    SEQ.PLAYPTR = static_cast<uint16_t>(start + SMF_TRACK_DATA);
    SEQ.STARTPTR = SEQ.PLAYPTR;
    SEQ.SONGSTEP = SONG_AT_EVENT; // nothing of an earlier song is left to go on with
}

SongRead GETVARLENGTH(uint16_t segment, uint16_t offset) {
    return *read_quantity(segment, offset, [] { return true; });
}

std::optional<SongRead> PROCESSMETAEVENT(uint8_t type, uint16_t offset) {
    // Quirk: the length byte behind End of Track is left unread.
    if (type == META_END_OF_TRACK) return SongRead{META_RESTART, offset};
    const std::optional<SongRead> length = song_quantity(offset);
    if (!length) return std::nullopt;
    uint16_t skip = length->value;
    // Quirk: a Set Tempo skips three bytes whatever its length says; the tempo
    // set at the start stays.
    if (type == META_SET_TEMPO && skip != 0) skip = SET_TEMPO_SKIP;
    return SongRead{0, static_cast<uint16_t>(length->offset + skip)};
}

std::optional<uint16_t> PROCESSSYSEX0(uint8_t status, uint16_t offset) {
    const std::optional<SongRead> length = song_quantity(offset);
    if (!length) return std::nullopt; // nothing sent: the event is read again
    // A Standard MIDI File stores an F0 message without its 0xF0, so it is
    // sent here; an F7 event (an escape, or a message's continuation) and the
    // other system statuses send their bytes as stored. Choice: an F0 event of
    // length 0 holds no message and sends nothing, since a lone 0xF0 would
    // open one that nothing closes.
    if (status == MIDI_SYSEX && length->value != 0) TXLADATA(MIDI_SYSEX);
    // Choice: bytes that a length announces beyond the song buffer are not
    // song bytes; they are not sent.
    const uint16_t end = song_block_end();
    const uint16_t buffered =
        length->offset < end ? static_cast<uint16_t>(end - length->offset) : 0;
    SEQ.SYSEXPTR = length->offset;
    SEQ.SYSEXLEFT = std::min(length->value, buffered);
    SEQ.SYSEXEND = static_cast<uint16_t>(length->offset + length->value);
    if (!send_sysex_bytes()) {
        SEQ.SONGSTEP = SONG_IN_SYSEX;
        return std::nullopt;
    }
    return SEQ.SYSEXEND;
}

uint16_t song_event_step(const EventBoard& board) {
    EventEnd event{};
    if (SEQ.SONGSTEP == SONG_AT_DELTA) return next_delta();
    if (SEQ.SONGSTEP == SONG_IN_SYSEX) {
        if (!send_sysex_bytes()) return GO_ON_NEXT_TICK;
        SEQ.SONGSTEP = SONG_AT_EVENT;
        event = {SEQ.SYSEXEND, true};
    } else {
        const std::optional<EventEnd> read = read_event(board);
        if (!read) return GO_ON_NEXT_TICK;
        event = *read;
    }

    uint16_t pos = event.offset;
    if (event.check_loop) {
        // The track is used up once the bytes consumed since its start reach
        // its length; checked between events only, so an event running across
        // the end is completed first.
        const uint16_t consumed = static_cast<uint16_t>(pos - SEQ.STARTPTR);
        // Choice: the end of the song buffer also ends the track, so a track
        // length larger than the file cannot lead the position off the buffer.
        if (consumed >= SEQ.PLAYLENGTH || pos >= song_block_end()) pos = SEQ.STARTPTR;
    }
    SEQ.PLAYPTR = pos;
    return next_delta();
}
