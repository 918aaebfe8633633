// The song reader's bound on the work of one timer interrupt: a song that
// plays sends the same bytes at the same clocks with the bound as without
// it, and a song that would keep one interrupt busy for seconds is spread
// over the ticks that follow.
#include "driver/memory.h"
#include "driver/pcdriv.h"
#include "driver/roland/playback.h"
#include "driver/sequencer/sequencer_data.h"
#include "driver/sequencer/song_reader.h"
#include "driver/sequencer/timer.h"
#include "platform/platform.h"
#include "tests/support/param_names.h"
#include "tests/support/pc_rig.h"
#include "tests/support/smf_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const std::string SONG_PATH = std::string(KESTRAVON_SOURCE_DIR) + "/songs/vorlek.mid";

// Hashes every port write (clock, port, value) in bus order, so that one
// number stands for the bytes and their timing.
class WriteDigest : public pc::PortWriteObserver {
public:
    void on_port_write(pc::Clock now, uint16_t port, uint8_t value) override {
        mix(now);
        mix(port);
        mix(value);
        ++writes;
    }
    uint64_t digest = 0xCBF29CE484222325ull; // FNV-1a
    uint64_t writes = 0;

private:
    void mix(uint64_t word) {
        for (int i = 0; i < 8; ++i) {
            digest ^= (word >> (8 * i)) & 0xFF;
            digest *= 0x100000001B3ull;
        }
    }
};

struct GoldenCase {
    const char* what;
    Bytes image; // empty: no song loaded, the buffer holds zeros
    uint8_t board;
    uint64_t ticks;
    uint64_t digest; // from the driver without the bound on song bytes (the same with it)
    uint64_t writes;
};

// Every delta time 0 but the last: many events due on one tick.
Bytes chord_track() {
    Bytes track;
    for (uint8_t note = 0x30; note < 0x50; ++note)
        track.insert(track.end(), {0x00, 0x91, note, 0x40});
    track.insert(track.end(), {0x30, 0xB1, 0x7B, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    return track;
}

// System-exclusive packets sent as stored (F7 escapes), between notes.
Bytes escape_track() {
    return {0x00, 0xF7, 0x04, 0xF0, 0x41, 0x10, 0x16, 0x00, 0xF7, 0x03, 0x42, 0x12, 0xF7,
            0x00, 0x90, 0x3C, 0x64, 0x40, 0x3C, 0x00, 0x00, 0xFF, 0x01, 0x02, 'h',  'i',
            0x10, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x20, 0xFF, 0x2F, 0x00};
}

class SongBytesOfOneInterrupt : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(SongBytesOfOneInterrupt, APlayingSongKeepsItsBytesAndClocks) {
    const GoldenCase& c = GetParam();
    rig::Pc pc(rig::Pc::Mpu::attached, /*keep_reads=*/false);
    WriteDigest digest;
    pc.machine.add_write_observer(digest);
    if (!c.image.empty()) rig::load_song(c.image);
    PCDRIV.BOARDFLG = c.board;
    DO_MUSIC();
    pc.run_ticks(c.ticks);
    TERMINATE();
    EXPECT_EQ(digest.writes, c.writes) << c.what;
    EXPECT_EQ(digest.digest, c.digest) << c.what << std::hex << ": 0x" << digest.digest;
}

// Three passes of the demo song (36 s, 9216 ticks each) and more for the fixtures.
INSTANTIATE_TEST_SUITE_P(
    Songs, SongBytesOfOneInterrupt,
    ::testing::Values(
        GoldenCase{"vorlek, Roland", smf::read_bytes(SONG_PATH), 0, 3 * 9216 + 10,
                   0x757d99c0f367998c, 34527},
        GoldenCase{"vorlek, AdLib", smf::read_bytes(SONG_PATH), 1, 3 * 9216 + 10,
                   0x1725adc43ab4c566, 36183},
        GoldenCase{"chord, Roland", rig::smf(chord_track()), 0, 2000, 0x97f6eccc02a13422, 6202},
        GoldenCase{"chord, AdLib", rig::smf(chord_track()), 1, 2000, 0x38201dda51a9869f, 13933},
        GoldenCase{"escapes, Roland", rig::smf(escape_track()), 0, 2000, 0xb11452befcab0427, 2263},
        GoldenCase{"escapes, AdLib", rig::smf(escape_track()), 1, 2000, 0x19806b969d4bfedf, 3563},
        GoldenCase{"no song, Roland", {}, 0, 2000, 0x3bbf2a0231af50f6, 2047},
        GoldenCase{"no song, AdLib", {}, 1, 2000, 0xd98ae4fc466f8572, 3437}),
    [](const ::testing::TestParamInfo<GoldenCase>& p) { return rig::test_name(p.param.what); });

// The data bytes of each outermost timer interrupt (nested ticks send none):
// vector 8 leads through count_interrupt, which opens a new list for each
// interrupt that does not nest, then runs the driver's handler.
class BytesPerInterrupt : public pc::PortWriteObserver {
public:
    explicit BytesPerInterrupt(rig::Pc& pc) {
        current_ = this;
        pc.machine.add_write_observer(*this);
    }
    ~BytesPerInterrupt() override { current_ = nullptr; }
    // After DO_MUSIC: the handler's place in vector 8 goes to count_interrupt.
    static void take_vector8() {
        const platform::FarPtr at = platform::code_address(count_interrupt);
        platform::poke_word(0, platform::INT8_OFFSET_ADDR, at.offset);
        platform::poke_word(0, platform::INT8_SEGMENT_ADDR, at.segment);
    }
    void on_port_write(pc::Clock, uint16_t port, uint8_t value) override {
        if (port == rig::DATA_PORT && !interrupts.empty()) interrupts.back().push_back(value);
    }
    std::vector<Bytes> interrupts;

private:
    static void count_interrupt() {
        if (pc::bound_machine().interrupt_depth() == 1) current_->interrupts.emplace_back();
        TIMERROUTINE();
    }
    static inline BytesPerInterrupt* current_ = nullptr;
};

// The song bytes 0x00..0x7F over and over, `n` of them.
Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i & 0x7F);
    return b;
}

struct RunawayCase {
    const char* what;
    Bytes image;
    Bytes pass; // what one pass through the song sends
};

std::vector<RunawayCase> runaway_cases() {
    // 26 bytes: delta 0, then a system-exclusive event that announces 16383
    // bytes; the buffer holds 3474 of them (zeros, behind the file's end).
    const Bytes announced = rig::smf({0x00, 0xF0, 0xFF, 0x7F});
    Bytes announced_pass = {0xF0};
    announced_pass.resize(1 + SONG_BUFFER_SIZE - announced.size(), 0x00);

    // A one-byte packet (sent on either board), then a delta time whose
    // every byte goes on to the buffer's end: read there, the track starts
    // again at once.
    Bytes endless_delta = rig::smf({0x00, 0xF7, 0x01, 0x42});
    endless_delta.resize(SONG_BUFFER_SIZE, 0x80);

    // Every delta time 0: an F7 packet of 2000 bytes and End of Track, so the
    // track repeats within the interrupt until its song bytes run out.
    Bytes packet = {0x00, 0xF7, 0x8F, 0x50};
    const Bytes body = counting(2000);
    packet.insert(packet.end(), body.begin(), body.end());
    packet.insert(packet.end(), {0x00, 0xFF, 0x2F, 0x00});

    return {{"announced sysex", announced, announced_pass},
            {"endless delta time", endless_delta, {0x42}},
            {"repeating packet", rig::smf(packet), body}};
}

class RunawaySong : public ::testing::TestWithParam<uint8_t> {};

TEST_P(RunawaySong, ReadsAtMostABufferOfSongBytesPerInterruptAndSendsEveryByteOnceInOrder) {
    for (const RunawayCase& c : runaway_cases()) {
        rig::Pc pc(rig::Pc::Mpu::attached, /*keep_reads=*/false);
        BytesPerInterrupt sent(pc);
        rig::load_song(c.image);
        PCDRIV.BOARDFLG = GetParam();
        DO_MUSIC();
        BytesPerInterrupt::take_vector8();
        const pc::Clock start = pc.machine.now();
        constexpr uint64_t TICKS = 40;
        pc.run_ticks(TICKS);
        // One tick is 4659 clocks at 160 beats per minute; the foreground
        // gets the time back after each interrupt.
        EXPECT_LT(pc.machine.now() - start, (TICKS + 2) * 4659) << c.what;

        ASSERT_GE(sent.interrupts.size(), 2u) << c.what;
        Bytes wire;
        for (const Bytes& one : sent.interrupts) {
            EXPECT_LE(one.size(), SONG_BYTES_PER_INTERRUPT_MAX) << c.what;
            wire.insert(wire.end(), one.begin(), one.end());
        }
        ASSERT_GT(wire.size(), 2 * c.pass.size()) << c.what;
        for (size_t i = 0; i < wire.size(); ++i)
            ASSERT_EQ(wire[i], c.pass[i % c.pass.size()]) << c.what << ", byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, RunawaySong, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<uint8_t>& p) {
                             return std::string(p.param == 0 ? "Roland" : "AdLib");
                         });

// Starts reading the image as the start routines do.
void start_reading(const Bytes& image) {
    rig::load_song(image);
    SEQ.PLAYSEG = drv::SONG_SEG;
    SEQ.PLAYPTR = 0;
    READMIDIHEADER();
    SEQ.PLAYPTR = GETVARLENGTH(SEQ.PLAYSEG, SEQ.PLAYPTR).offset;
}

constexpr EventBoard NO_BOARD = {nullptr, nullptr};

TEST(SongBytesOfOneInterrupt, ASysexCutByTheAllowanceGoesOnWithItsNextByte) {
    rig::Pc pc;
    // delta 0, F0 with 6 bytes; delta 5, F7 with 1 byte; delta 0, End of Track.
    start_reading(rig::smf({0x00, 0xF0, 0x06, 0x41, 0x10, 0x42, 0x12, 0x01, 0xF7, 0x05, 0xF7, 0x01,
                            0x55, 0x00, 0xFF, 0x2F, 0x00}));
    SEQ.SONGBYTES = 5; // status, length and three bytes
    EXPECT_EQ(song_event_step(NO_BOARD), 1) << "go on at the next tick";
    EXPECT_EQ(SEQ.SONGSTEP, SONG_IN_SYSEX);
    EXPECT_EQ(SEQ.SONGBYTES, 0);
    EXPECT_EQ(pc.ports.written(rig::DATA_PORT), (Bytes{0xF0, 0x41, 0x10, 0x42}));

    SEQ.SONGBYTES = 2; // two more bytes
    EXPECT_EQ(song_event_step(NO_BOARD), 1);
    EXPECT_EQ(SEQ.SONGSTEP, SONG_IN_SYSEX);
    SEQ.SONGBYTES = 1; // the last byte; the delta time is read on the next call
    EXPECT_EQ(song_event_step(NO_BOARD), 1);
    EXPECT_EQ(SEQ.SONGSTEP, SONG_AT_DELTA);
    SEQ.SONGBYTES = 1;
    EXPECT_EQ(song_event_step(NO_BOARD), 5) << "the delay to the next event";
    EXPECT_EQ(SEQ.SONGSTEP, SONG_AT_EVENT);
    EXPECT_EQ(pc.ports.written(rig::DATA_PORT), (Bytes{0xF0, 0x41, 0x10, 0x42, 0x12, 0x01, 0xF7}));

    SEQ.SONGBYTES = 1; // F7 without its length: the event is read again from its start
    EXPECT_EQ(song_event_step(NO_BOARD), 1);
    EXPECT_EQ(SEQ.SONGSTEP, SONG_AT_EVENT);
    SEQ.SONGBYTES = SONG_BYTES_PER_INTERRUPT_MAX;
    EXPECT_EQ(song_event_step(NO_BOARD), 0);
    EXPECT_EQ(pc.ports.written(rig::DATA_PORT),
              (Bytes{0xF0, 0x41, 0x10, 0x42, 0x12, 0x01, 0xF7, 0x55}));

    // A new start goes on with nothing left from before.
    SEQ.SONGBYTES = 4;
    start_reading(
        rig::smf({0x00, 0xF7, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0xFF, 0x2F, 0x00}));
    song_event_step(NO_BOARD);
    EXPECT_EQ(SEQ.SONGSTEP, SONG_IN_SYSEX);
    start_reading(rig::smf({0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00}));
    EXPECT_EQ(SEQ.SONGSTEP, SONG_AT_EVENT);
}

TEST(SongBytesOfOneInterrupt, AMessageCutByTheAllowanceIsReadAgainAndSentOnce) {
    rig::Pc pc;
    // delta 0, Note On; delta 0, a text event; delta 9, End of Track.
    start_reading(
        rig::smf({0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x01, 0x01, 'x', 0x09, 0xFF, 0x2F, 0x00}));
    SEQ.SONGBYTES = 2; // the status and one data byte of three
    EXPECT_EQ(ROLEVENTROUTINE(), 1);
    EXPECT_TRUE(pc.ports.written(rig::DATA_PORT).empty());
    EXPECT_EQ(SEQ.MIDISTATUS, 0) << "nothing of the message is taken";
    SEQ.SONGBYTES = 4; // the message and its delta time
    EXPECT_EQ(ROLEVENTROUTINE(), 0);
    EXPECT_EQ(pc.ports.written(rig::DATA_PORT), (Bytes{0x90, 0x3C, 0x64}));
    SEQ.SONGBYTES = 2; // 0xFF and the type, not the length
    EXPECT_EQ(ROLEVENTROUTINE(), 1);
    SEQ.SONGBYTES = 4;
    EXPECT_EQ(ROLEVENTROUTINE(), 9);
    EXPECT_EQ(SEQ.PLAYPTR, SMF_TRACK_DATA + 10);
    EXPECT_EQ(pc.ports.written(rig::DATA_PORT).size(), 3u);
}

TEST(SongBytesOfOneInterrupt, OnTheAdlibTheSysexBytesThatGoToTheMpuAreNotHeldThere) {
    rig::Pc pc(rig::Pc::Mpu::attached, /*keep_reads=*/false);
    rig::load_song(rig::smf({0x00, 0xF0, 0xFF, 0x7F})); // 3475 bytes an event, without end
    PCDRIV.BOARDFLG = 1;
    DO_MUSIC();
    pc.run_ticks(200);
    EXPECT_EQ(pc.mpu.mode(), pc::Mpu401::Mode::intelligent);
    EXPECT_GT(pc.mpu.intelligent_data_dropped(), 100000u);
    EXPECT_LE(pc.mpu.intelligent_data().size(), pc::Mpu401::INTELLIGENT_DATA_HELD);
    TERMINATE();
}

} // namespace
