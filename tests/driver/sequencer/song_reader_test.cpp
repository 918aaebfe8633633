// The song reader: variable-length quantities, the header, the event step
// with its meta and system-exclusive events, running status and both ways
// of starting the track again.
#include "driver/memory.h"
#include "driver/pcdriv.h"
#include "driver/sequencer/sequencer_data.h"
#include "driver/sequencer/song_reader.h"
#include "tests/support/pc_rig.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// What the event step handed to the board.
struct Handed {
    bool new_status; // true: a status byte, false: a message's data bytes
    uint8_t status;  // MIDISTATUS at the call
    uint8_t channel; // MIDICHANNEL at the call
    std::vector<uint8_t> data;
    bool operator==(const Handed&) const = default;
};
std::vector<Handed>* g_handed = nullptr;

void record_status(uint8_t status) {
    g_handed->push_back({true, status, 0, {}});
}
void record_data(uint16_t offset) {
    Handed h{false, SEQ.MIDISTATUS, SEQ.MIDICHANNEL, {}};
    for (uint16_t i = 0; i < SEQ.MIDIDATASIZ; ++i) {
        h.data.push_back(drv::read_byte(SEQ.PLAYSEG, static_cast<uint16_t>(offset + i)));
    }
    g_handed->push_back(h);
}
constexpr EventBoard RECORDING_BOARD = {record_status, record_data};

Handed status(uint8_t s) {
    return {true, s, 0, {}};
}
Handed data(uint8_t s, std::vector<uint8_t> bytes) {
    return {false, s, static_cast<uint8_t>(s & 0x0F), std::move(bytes)};
}

class SongReader : public ::testing::Test {
protected:
    SongReader() { g_handed = &handed; }
    ~SongReader() override { g_handed = nullptr; }

    // Loads the image and starts reading it as the start routines do.
    void start(const std::vector<uint8_t>& image) {
        rig::load_song(image);
        SEQ.PLAYSEG = drv::SONG_SEG;
        SEQ.PLAYPTR = 0;
        READMIDIHEADER();
        SEQ.PLAYPTR = GETVARLENGTH(SEQ.PLAYSEG, SEQ.PLAYPTR).offset;
    }
    // One event as the first of an interrupt: with a full allowance of song bytes.
    uint16_t step() {
        SEQ.SONGBYTES = SONG_BYTES_PER_INTERRUPT_MAX;
        return song_event_step(RECORDING_BOARD);
    }

    rig::Pc pc;
    std::vector<Handed> handed;
};

struct QuantityCase {
    std::vector<uint8_t> bytes;
    uint16_t value;
    uint16_t length;
};

TEST_F(SongReader, VariableLengthQuantitiesKeepTheLow16BitsAndReadToTheirLastByte) {
    const QuantityCase cases[] = {
        {{0x00}, 0, 1},
        {{0x7F}, 127, 1},
        {{0x81, 0x00}, 128, 2},
        {{0x81, 0x80, 0x00}, 16384, 3},
        {{0x83, 0xFF, 0x7F}, 65535, 3},
        {{0x84, 0x80, 0x00}, 0, 3},
        {{0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFF, 5},
        {{0x80, 0x80, 0x80, 0x81, 0x05}, 0x0085, 5},
    };
    for (const QuantityCase& c : cases) {
        std::vector<uint8_t> image(100, 0xEE);
        std::copy(c.bytes.begin(), c.bytes.end(), image.begin() + 40);
        rig::load_song(image);
        const SongRead r = GETVARLENGTH(drv::SONG_SEG, 40);
        EXPECT_EQ(r.value, c.value) << "quantity of " << c.bytes.size() << " bytes";
        EXPECT_EQ(r.offset, 40 + c.length);
    }
}

TEST_F(SongReader, AQuantityRunningOffItsBlockEndsThereBecauseOutsideReadsAreZero) {
    PCDRIV.MIDIPLAYBUFFER1[SONG_BUFFER_SIZE - 1] = 0x81;
    const SongRead r = GETVARLENGTH(drv::SONG_SEG, SONG_BUFFER_SIZE - 1);
    EXPECT_EQ(r.value, 128);
    EXPECT_EQ(r.offset, SONG_BUFFER_SIZE + 1);

    PCDRIV.FXD[10] = 0x82; // the effect data area is read the same way
    PCDRIV.FXD[11] = 0x01;
    EXPECT_EQ(GETVARLENGTH(drv::DATA_SEG, 10).value, 257);
}

TEST_F(SongReader, TheHeaderGivesTheTrackLengthFromOffsets20And21Only) {
    std::vector<uint8_t> image = rig::smf({0x00, 0xFF, 0x2F, 0x00}, 0xABCD1234);
    image[7] = 0x20; // a header length other than 6 changes nothing
    start(image);
    EXPECT_EQ(SEQ.PLAYLENGTH, 0x1234);
    EXPECT_EQ(SEQ.STARTPTR, SMF_TRACK_DATA);
    EXPECT_EQ(SEQ.PLAYPTR, SMF_TRACK_DATA + 1); // past the first delta time
}

struct MetaCase {
    const char* what;
    std::vector<uint8_t> event; // behind the first delta time
    uint16_t next_delta;
    uint16_t next_event; // PLAYPTR afterwards, from the track's start
};

TEST_F(SongReader, MetaEventsAreSkippedAndSetTempoAlwaysSkipsThreeBytes) {
    const MetaCase cases[] = {
        {"set tempo, length 3", {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x05}, 5, 8},
        {"set tempo, length 0", {0xFF, 0x51, 0x00, 0x06, 0x01}, 6, 5},
        {"set tempo, length 5", {0xFF, 0x51, 0x05, 0x01, 0x02, 0x03, 0x09, 0x04}, 9, 8},
        {"text, length 4", {0xFF, 0x01, 0x04, 'a', 'b', 'c', 'd', 0x07}, 7, 9},
        {"text, two-byte length", {0xFF, 0x01, 0x81, 0x00}, 0, 0},
    };
    for (const MetaCase& c : cases) {
        std::vector<uint8_t> track = {0x00};
        track.insert(track.end(), c.event.begin(), c.event.end());
        std::vector<uint8_t> image = rig::smf(track, 1000);
        if (c.next_event == 0) { // the 128 skipped bytes, then delta 3
            image.resize(image.size() + 128, 0x55);
            image.push_back(0x03);
        }
        reset_driver_data();
        SEQ.MIDISTATUS = 0x93;
        start(image);
        handed.clear();
        const uint16_t delta = step();
        if (c.next_event == 0) {
            EXPECT_EQ(delta, 3) << c.what;
            EXPECT_EQ(SEQ.PLAYPTR, SMF_TRACK_DATA + 1 + 4 + 128 + 1) << c.what;
        } else {
            EXPECT_EQ(delta, c.next_delta) << c.what;
            EXPECT_EQ(SEQ.PLAYPTR, SMF_TRACK_DATA + c.next_event) << c.what;
        }
        EXPECT_TRUE(handed.empty()) << c.what;
        EXPECT_EQ(SEQ.MIDISTATUS, 0x93) << c.what; // meta events leave running status alone
    }
}

TEST_F(SongReader, EndOfTrackAnywhereStartsTheTrackAgainAtOnce) {
    // delta 4, C0 05; delta 0, End of Track; what follows is never read.
    start(rig::smf({0x04, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00, 0x00, 0x90, 0x3C, 0x64}));
    EXPECT_EQ(step(), 0);
    EXPECT_EQ(step(), 4) << "End of Track gives the first delta time, read afresh";
    EXPECT_EQ(SEQ.PLAYPTR, SMF_TRACK_DATA + 1);
    EXPECT_EQ(step(), 0);
    EXPECT_EQ(handed, (std::vector<Handed>{status(0xC0), data(0xC0, {0x05}), status(0xC0),
                                           data(0xC0, {0x05})}));
}

struct SysexCase {
    const char* what;
    std::vector<uint8_t> events; // behind the first delta time, before End of Track
    std::vector<uint8_t> sent;   // to the MPU-401's data port on the first tick
};

std::vector<uint8_t> count_bytes(uint8_t first, size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((first + i) & 0x7F);
    return b;
}

std::vector<SysexCase> sysex_cases() {
    std::vector<SysexCase> cases = {
        {"F0 event: the status byte, then the counted bytes",
         {0xF0, 0x05, 0x43, 0x10, 0x4C, 0x00, 0xF7},
         {0xF0, 0x43, 0x10, 0x4C, 0x00, 0xF7}},
        {"F0 event of three bytes", {0xF0, 0x03, 0x41, 0x10, 0xF7}, {0xF0, 0x41, 0x10, 0xF7}},
        // Choice: an F0 event of length 0 holds no message and sends nothing;
        // a lone 0xF0 would open a message that nothing closes.
        {"F0 event of length 0", {0xF0, 0x00}, {}},
        {"F0 packet continued by an F7 packet",
         {0xF0, 0x02, 0x41, 0x10, 0x00, 0xF7, 0x02, 0x42, 0xF7},
         {0xF0, 0x41, 0x10, 0x42, 0xF7}},
        {"F7 escape: its bytes as stored", {0xF7, 0x03, 0xF0, 0x41, 0xF7}, {0xF0, 0x41, 0xF7}},
        {"F7 escape of length 0", {0xF7, 0x00}, {}},
        {"F7 escape of a real-time byte", {0xF7, 0x01, 0xFA}, {0xFA}},
        {"other system status: counted bytes only", {0xF2, 0x02, 0x10, 0x20}, {0x10, 0x20}},
        {"other system status of length 0", {0xF6, 0x00}, {}},
    };
    SysexCase two_byte_length{"F0 event with a two-byte length", {0xF0, 0x81, 0x00}, {0xF0}};
    const std::vector<uint8_t> body = count_bytes(0x01, 128);
    two_byte_length.events.insert(two_byte_length.events.end(), body.begin(), body.end());
    two_byte_length.sent.insert(two_byte_length.sent.end(), body.begin(), body.end());
    cases.push_back(two_byte_length);
    return cases;
}

// What leaves the MPU-401 as MIDI.
struct MidiBytes : pc::MidiOut {
    std::vector<uint8_t> bytes;
    void on_midi_byte(pc::Clock, uint8_t byte) override { bytes.push_back(byte); }
};

TEST(SystemExclusive, AnF0EventSendsItsStatusByteAndOtherSystemEventsTheirBytesAsStored) {
    for (const SysexCase& c : sysex_cases()) {
        for (const uint8_t board : {0, 1}) {
            rig::Pc pc;
            MidiBytes midi;
            pc.mpu.add_midi_out(midi);
            std::vector<uint8_t> track = {0x00};
            track.insert(track.end(), c.events.begin(), c.events.end());
            track.insert(track.end(), {0x60, 0xFF, 0x2F, 0x00});
            rig::load_song(rig::smf(track));
            PCDRIV.BOARDFLG = board;
            DO_MUSIC();
            pc.run_ticks(1);
            const char* on = board == 0 ? "Roland" : "AdLib";
            EXPECT_EQ(pc.ports.written(rig::DATA_PORT), c.sent) << c.what << ", " << on;
            // The Roland's interface is in UART mode: the bytes go out as MIDI.
            // The AdLib leaves it in intelligent mode, where nothing passes.
            EXPECT_EQ(midi.bytes, board == 0 ? c.sent : std::vector<uint8_t>{})
                << c.what << ", " << on;
        }
    }
}

TEST_F(SongReader, ASystemExclusiveEventTakesItsCountedBytesAndNothingIsHandedToTheBoard) {
    start(rig::smf({0x00, 0xF0, 0x05, 0x43, 0x10, 0x4C, 0x00, 0xF7, 0x02, 0xF7, 0x00, 0x01, 0xFF,
                    0x2F, 0x00}));
    EXPECT_EQ(step(), 2);
    EXPECT_EQ(SEQ.PLAYPTR, SMF_TRACK_DATA + 9);
    EXPECT_EQ(step(), 1);
    EXPECT_EQ(SEQ.PLAYPTR, SMF_TRACK_DATA + 12);
    EXPECT_TRUE(handed.empty());
}

TEST_F(SongReader, ASystemExclusiveLengthBeyondTheBufferSendsOnlyTheBufferedBytes) {
    std::vector<uint8_t> track = {0x00};
    const size_t before = rig::smf(track).size();
    // F0, length 0x7F00, then song bytes to the end of the buffer.
    track.insert(track.end(), {0xF0, 0x81, 0xFE, 0x00});
    const size_t in_buffer = SONG_BUFFER_SIZE - before - 4;
    track.insert(track.end(), in_buffer, 0x11);
    start(rig::smf(track, 0xFFFF));
    step();
    const std::vector<uint8_t> sent = pc.ports.written(rig::DATA_PORT);
    ASSERT_EQ(sent.size(), 1 + in_buffer) << "0xF0, then the bytes in the buffer";
    EXPECT_EQ(sent[0], 0xF0);
    EXPECT_EQ(SEQ.PLAYPTR, SMF_TRACK_DATA + 1) << "the end of the buffer ends the track";
}

TEST_F(SongReader, RunningStatusContinuesAcrossMetaAndSystemEvents) {
    start(rig::smf({0x00, 0x92, 0x3C, 0x64,       // Note On, channel 3
                    0x00, 0x3E, 0x65,             // running status
                    0x00, 0xFF, 0x01, 0x01, 'x',  // text
                    0x00, 0xF0, 0x01, 0xF7,       // system exclusive
                    0x00, 0x40, 0x00,             // running status again
                    0x00, 0xC4, 0x07, 0x00, 0x08, // Program Change, then running status
                    0x00, 0xFF, 0x2F, 0x00}));
    for (int i = 0; i < 7; ++i) step();
    EXPECT_EQ(handed, (std::vector<Handed>{status(0x92), data(0x92, {0x3C, 0x64}),
                                           data(0x92, {0x3E, 0x65}), data(0x92, {0x40, 0x00}),
                                           status(0xC4), data(0xC4, {0x07}), data(0xC4, {0x08})}));
    EXPECT_EQ(SEQ.MIDIDATASIZ, 1);
}

TEST_F(SongReader, ADataByteBeforeAnyStatusTakesNoDataAndIsReadAsTheNextDeltaTime) {
    start(rig::smf({0x00, 0x3C, 0x90, 0x3C, 0x64}, 1000));
    EXPECT_EQ(step(), 0x3C);
    EXPECT_EQ(SEQ.PLAYPTR, SMF_TRACK_DATA + 2);
    EXPECT_EQ(handed, (std::vector<Handed>{data(0x00, {})}));
    EXPECT_EQ(SEQ.MIDIDATASIZ, 0);
}

TEST_F(SongReader, TheTrackLengthStartsTheTrackAgainAfterTheEventRunningAcrossItsEnd) {
    // Length 5 ends inside the Note On, which is still completed.
    start(rig::smf({0x07, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x64, 0x00, 0xC1, 0x01}, 5));
    EXPECT_EQ(step(), 0);
    EXPECT_EQ(step(), 7) << "the next delay is the first delta time";
    EXPECT_EQ(SEQ.PLAYPTR, SMF_TRACK_DATA + 1);
    EXPECT_EQ(handed, (std::vector<Handed>{status(0xC0), data(0xC0, {0x05}), status(0x90),
                                           data(0x90, {0x3C, 0x64})}));
}

TEST_F(SongReader, ATrackLengthWithLow16BitsZeroRepeatsTheFirstEvent) {
    start(rig::smf({0x09, 0xC0, 0x05, 0x00, 0xC1, 0x06}, 0x10000));
    EXPECT_EQ(SEQ.PLAYLENGTH, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(step(), 9);
        EXPECT_EQ(SEQ.PLAYPTR, SMF_TRACK_DATA + 1);
    }
    EXPECT_EQ(handed.size(), 6u);
    EXPECT_EQ(handed.back(), data(0xC0, {0x05}));
}

TEST_F(SongReader, ATrackLongerThanTheBufferStartsAgainAtTheBufferEnd) {
    // Program changes (delta 0, C0 05) fill the buffer; the length says 65535.
    std::vector<uint8_t> track;
    while (rig::smf(track).size() < SONG_BUFFER_SIZE) track.insert(track.end(), {0x00, 0xC0, 0x05});
    start(rig::smf(track, 0xFFFF));
    const size_t events_in_buffer = (SONG_BUFFER_SIZE - SMF_TRACK_DATA) / 3; // whole ones
    uint16_t highest = 0;
    int restarts = 0;
    for (size_t i = 0; i < 3 * events_in_buffer; ++i) {
        step();
        highest = std::max(highest, SEQ.PLAYPTR);
        if (SEQ.PLAYPTR == SMF_TRACK_DATA + 1) ++restarts;
    }
    EXPECT_LT(highest, SONG_BUFFER_SIZE) << "no event is read from beyond the buffer";
    EXPECT_EQ(restarts, 3);
}

} // namespace
