// The MIDI capture: the messages of a MIDI byte stream, parsed as the player
// parses it (one receiver, tests/support/midi_feed.h), written as a Standard
// MIDI File with 0.1 ms ticks.
#include "outputs/midi/smf_capture.h"

#include "outputs/midi/midi_receiver.h"
#include "platform/machine.h"
#include "platform/mpu401.h"
#include "tests/support/midi_feed.h"
#include "tests/support/smf_reader.h"

#include "tests/support/mido_check.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

struct Byte {
    pc::Clock clock;
    uint8_t value;
};

struct Expected {
    uint64_t tick;
    smf::Kind kind;
    std::vector<uint8_t> bytes;
    bool operator==(const Expected&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Expected& e) {
    out << "{tick " << e.tick << ", kind " << static_cast<int>(e.kind) << ",";
    for (uint8_t b : e.bytes) out << ' ' << std::hex << int{b} << std::dec;
    return out << '}';
}

// round(clock * 10000 / PIT_HZ), halves upward: where a message must land.
uint64_t exact_tick(pc::Clock clock) {
    return (clock * 20000 + pc::PIT_HZ) / (2 * uint64_t{pc::PIT_HZ});
}

// Every kind of message a receiver meets, cut and stray bytes too.
const std::vector<Byte> kMixedStream = {
    {0, 0x90},       {1, 0x3C},       {2, 0x64},       // Note On
    {119318, 0x3E},  {119319, 0x50},                   // running status
    {238636, 0x40},  {238637, 0xF8},  {238700, 0x64},  // clock byte inside a message
    {357954, 0xF0},  {357955, 0x41},  {357956, 0x10},  // system exclusive ...
    {357957, 0x42},  {357958, 0xF8},  {357960, 0xF7},  // ... with a clock byte inside
    {400000, 0x33},                                    // stray: sysex ended running status
    {477272, 0xC1},  {477273, 0x05},  {596591, 0x06},  // Program Change, running status
    {715907, 0xF2},  {715908, 0x01},  {715909, 0x02},  // song position
    {716000, 0x11},                                    // stray: system common ended it
    {835227, 0xB0},  {835228, 0x07},                   // cut short by the next status
    {835229, 0x80},  {835230, 0x3C},  {835231, 0x00},  // Note Off
    {954545, 0x3E},  {954546, 0x00},                   // running status
    {1073863, 0xF0}, {1073864, 0x7E}, {1073865, 0x01}, // sysex ended by a status byte
    {1073866, 0x91}, {1073867, 0x3C}, {1073868, 0x40}, // Note On, channel 2
    {1193182, 0xF7}, {1193183, 0x3C}, {1193184, 0x00}, // lone end of sysex, stray data
    {1193185, 0xF6},                                   // tune request
    {1312500, 0xF0}, {1312501, 0x01},                  // sysex still open at the end
};

// kMixedStream parsed into `listener`, then the stream's end, as the player
// ends it before its captures complete.
void feed_mixed(outputs::MidiMessageHandler& listener) {
    rig::MidiFeed feed(listener);
    for (const Byte& b : kMixedStream) feed.byte(b.clock, b.value);
    feed.end();
}

class SmfCaptureTest : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(path); }

    smf::File read_back() {
        smf::File file = smf::parse(smf::read_bytes(path));
        EXPECT_EQ(file.format, 0);
        EXPECT_EQ(file.declared_tracks, 1);
        EXPECT_EQ(file.tracks.size(), 1u);
        EXPECT_EQ(file.division, 5000);
        return file;
    }
    // The events between the Set Tempo and End of Track.
    std::vector<Expected> messages(const smf::File& file) {
        std::vector<Expected> out;
        for (const smf::Event& e : file.tracks.at(0).events) {
            EXPECT_FALSE(e.running_status) << "at tick " << e.tick;
            if (e.kind != smf::Kind::meta) out.push_back({e.tick, e.kind, e.bytes});
        }
        return out;
    }

    rig::TempDir dir; // of its own: test cases run in parallel
    const std::string path = dir.missing("capture.mid");
};

// Real-time bytes and system common messages (the clocks, the song position,
// the tune request) are not in the file: the port log keeps them.
TEST_F(SmfCaptureTest, ParsesTheStreamAsAReceiverAndStampsEachMessageAtItsLastByte) {
    {
        outputs::SmfCapture capture(path);
        feed_mixed(capture);
        capture.finish(2386364); // 2 s
    }
    const smf::File file = read_back();
    const std::vector<Expected> expected = {
        {0, smf::Kind::channel, {0x90, 0x3C, 0x64}},
        {1000, smf::Kind::channel, {0x90, 0x3E, 0x50}},
        {2001, smf::Kind::channel, {0x90, 0x40, 0x64}},
        {3000, smf::Kind::sysex, {0xF0, 0x41, 0x10, 0x42, 0xF7}},
        {4000, smf::Kind::channel, {0xC1, 0x05}},
        {5000, smf::Kind::channel, {0xC1, 0x06}},
        {7000, smf::Kind::channel, {0x80, 0x3C, 0x00}},
        {8000, smf::Kind::channel, {0x80, 0x3E, 0x00}},
        {9000, smf::Kind::sysex, {0xF0, 0x7E, 0x01, 0xF7}},
        {9000, smf::Kind::channel, {0x91, 0x3C, 0x40}},
        {11000, smf::Kind::sysex, {0xF0, 0x01, 0xF7}},
    };
    EXPECT_EQ(messages(file), expected);

    const std::vector<smf::Event>& events = file.tracks[0].events;
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, smf::Kind::meta);
    EXPECT_EQ(events.front().meta_type, 0x51);
    EXPECT_EQ(events.front().bytes, (std::vector<uint8_t>{0x07, 0xA1, 0x20})); // 500000 us
    EXPECT_EQ(events.back().meta_type, 0x2F);
    EXPECT_EQ(events.back().tick, 20000u);
}

// Recorded messages, handed on later from copies of their own (as the mt32
// map hands on messages it has changed), make the file that the parse makes
// as the bytes come.
TEST_F(SmfCaptureTest, WholeMessagesMakeTheFileTheirBytesMake) {
    const std::string whole = dir.missing("whole.mid");
    {
        struct Copies : outputs::MidiMessageHandler {
            struct Kept {
                pc::Clock clock;
                outputs::MidiKind kind;
                std::vector<uint8_t> bytes;
            };
            std::vector<Kept> kept;
            void on_midi_message(const outputs::MidiMessage& m) override {
                kept.push_back({m.clock, m.kind, {m.bytes.begin(), m.bytes.end()}});
            }
        } copies;
        outputs::SmfCapture by_bytes(path);
        outputs::SmfCapture by_messages(whole);
        feed_mixed(by_bytes);
        feed_mixed(copies);
        for (const Copies::Kept& k : copies.kept)
            by_messages.on_midi_message({k.clock, k.kind, k.bytes});
        by_bytes.finish(2386364);
        by_messages.finish(2386364);
    }
    EXPECT_EQ(messages(read_back()).size(), 11u); // as in the test above
    EXPECT_EQ(smf::read_bytes(whole), smf::read_bytes(path));
}

TEST_F(SmfCaptureTest, KeepsEveryMessageExactToATenthOfAMillisecondOverALongRun) {
    // A day of messages about 3 s apart (an odd number of clocks, so the
    // rounding differs from one to the next), then one after an eight-hour
    // pause, longer than one delta time can hold.
    constexpr pc::Clock SPACING = 3579547;
    constexpr int COUNT = 30000;
    constexpr pc::Clock PAUSE = 8ull * 3600 * pc::PIT_HZ + 12345;
    std::vector<Expected> expected;
    {
        outputs::SmfCapture capture(path);
        rig::MidiFeed feed(capture);
        pc::Clock clock = 0;
        for (int i = 0; i < COUNT; ++i) {
            clock = static_cast<pc::Clock>(i) * SPACING;
            const auto note = static_cast<uint8_t>(i & 0x7F);
            feed.bytes(clock, {uint8_t{0x90}, note, uint8_t{0x40}});
            expected.push_back({exact_tick(clock), smf::Kind::channel, {0x90, note, 0x40}});
        }
        clock += PAUSE;
        feed.bytes(clock, {0x80, 0x3C, 0x00});
        expected.push_back({exact_tick(clock), smf::Kind::channel, {0x80, 0x3C, 0x00}});
        capture.finish();
    }
    std::vector<Expected> got;
    for (const Expected& e : messages(read_back()))
        if (e.kind == smf::Kind::channel) got.push_back(e);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "message " << i;
}

TEST_F(SmfCaptureTest, CapturesWhatTheMpu401SendsInUartModeAtTheClocksOfItsBytes) {
    pc::Machine machine;
    pc::Binding binding(machine);
    pc::Mpu401 mpu;
    machine.attach(pc::Mpu401::DATA_PORT, pc::Mpu401::STATUS_PORT, mpu);
    outputs::SmfCapture capture(path);
    rig::MidiParse parse(capture);
    mpu.add_midi_out(parse);

    machine.out(pc::Mpu401::STATUS_PORT, pc::Mpu401::CMD_UART);
    machine.run_until(pc::PIT_HZ); // 1 s
    for (uint8_t b : {0xC1, 0x06, 0x91, 0x43, 0x64}) machine.out(pc::Mpu401::DATA_PORT, b);
    const pc::Clock note_on = machine.now() - 1;
    machine.run_until(2 * pc::PIT_HZ);
    for (uint8_t b : {0x43, 0x00}) machine.out(pc::Mpu401::DATA_PORT, b);
    const pc::Clock note_off = machine.now() - 1;
    capture.finish(machine.now());

    const std::vector<Expected> expected = {
        {10000, smf::Kind::channel, {0xC1, 0x06}},
        {exact_tick(note_on), smf::Kind::channel, {0x91, 0x43, 0x64}},
        {exact_tick(note_off), smf::Kind::channel, {0x91, 0x43, 0x00}},
    };
    EXPECT_EQ(messages(read_back()), expected);
}

TEST_F(SmfCaptureTest, ACommonReaderReadsACaptureOfEveryKindOfMessage) {
    if (!mido_check::available()) GTEST_SKIP() << "python3-mido is not installed";
    outputs::SmfCapture capture(path);
    feed_mixed(capture);
    capture.finish(2386364);
    const mido_check::Reading reading = mido_check::read(path);
    ASSERT_TRUE(reading.ok) << reading.output;
    EXPECT_EQ(reading.output, "11\n"); // 8 channel and 3 system-exclusive messages
}

TEST_F(SmfCaptureTest, AFileThatCannotBeCreatedIsAnErrorNamingIt) {
    const std::string bad = dir.missing("no_such_dir/capture.mid");
    try {
        outputs::SmfCapture capture(bad);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
}

TEST_F(SmfCaptureTest, AFileThatCannotBeWrittenIsAnErrorAtFinish) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    outputs::SmfCapture capture("/dev/full");
    rig::MidiFeed(capture).bytes(0, {0x90, 0x3C, 0x64});
    EXPECT_THROW(capture.finish(), std::runtime_error);
    EXPECT_NO_THROW(capture.finish()); // already closed
}

// The messages of every track, by their time: in format 1 each track counts
// from 0.
std::vector<Expected> all_messages(const smf::File& file) {
    std::vector<Expected> out;
    for (const smf::Track& track : file.tracks) {
        for (const smf::Event& e : track.events)
            if (e.kind != smf::Kind::meta) out.push_back({e.tick, e.kind, e.bytes});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Expected& a, const Expected& b) { return a.tick < b.tick; });
    return out;
}

TEST_F(SmfCaptureTest, ATrackAtItsLimitEndsAndTheCaptureGoesOnInTheNext) {
    const std::string whole = dir.missing("whole.mid");
    {
        outputs::SmfCapture capture(whole);
        feed_mixed(capture);
        capture.finish(2386364);
    }
    // A limit of 24 bytes a track stands for the format's 4 GiB.
    outputs::SmfCapture capture(path, {}, 24);
    feed_mixed(capture);
    capture.finish(2386364);

    const smf::File one = smf::parse(smf::read_bytes(whole));
    const smf::File split = smf::parse(smf::read_bytes(path));
    EXPECT_EQ(split.format, 1);
    EXPECT_GT(split.tracks.size(), 2u);
    EXPECT_EQ(split.declared_tracks, split.tracks.size());
    // Each chunk's length, as the file gives it.
    const std::vector<uint8_t> bytes = smf::read_bytes(path);
    for (size_t pos = 14; pos + 8 <= bytes.size();) {
        const uint32_t length = uint32_t{bytes[pos + 4]} << 24 | uint32_t{bytes[pos + 5]} << 16 |
                                uint32_t{bytes[pos + 6]} << 8 | bytes[pos + 7];
        EXPECT_LE(length, 24u) << "the chunk at " << pos;
        pos += 8 + length;
    }
    EXPECT_EQ(all_messages(split), all_messages(one));
    EXPECT_EQ(split.tracks.back().events.back().tick, one.tracks.at(0).events.back().tick);
    if (mido_check::available()) {
        const mido_check::Reading reading = mido_check::read(path);
        ASSERT_TRUE(reading.ok) << reading.output;
        EXPECT_EQ(reading.output, "11\n");
    }
}

// One system-exclusive message after another, `count` of them, each of
// `length` bytes from F0 to F7, a millisecond apart.
void feed_sysex(outputs::SmfCapture& capture, int count, size_t length) {
    rig::MidiFeed feed(capture);
    pc::Clock clock = 0;
    for (int i = 0; i < count; ++i) {
        feed.byte(clock, 0xF0);
        for (size_t k = 2; k < length; ++k) feed.byte(clock, 0x10);
        feed.byte(clock, 0xF7);
        clock += pc::PIT_HZ / 1000;
    }
}

TEST_F(SmfCaptureTest, MessagesReachTheTemporaryAsTheRunGoes) {
    outputs::SmfCapture capture(path);
    feed_sysex(capture, 1000, 256); // 256 KB, four blocks of the file's buffer
    uint64_t on_disk = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        on_disk += entry.file_size();
    EXPECT_GE(on_disk, 128u * 1024) << "held back instead of written";
    EXPECT_FALSE(std::filesystem::exists(path)); // the name waits for the end
    capture.finish();
    EXPECT_EQ(messages(read_back()).size(), 1000u);
}

// A file-size limit (ulimit -f) stands for a full disk: with SIGXFSZ
// ignored, as the program ignores it, the write fails with EFBIG.
TEST_F(SmfCaptureTest, AFailedWriteIsKnownBeforeTheEnd) {
    const auto old_action = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    limit.rlim_cur = 100 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    int error_number = 0;
    std::string line;
    {
        outputs::SmfCapture capture(path);
        EXPECT_EQ(capture.error_number(), 0);
        feed_sysex(capture, 1000, 256);
        error_number = capture.error_number();
        line = capture.write_error();
        EXPECT_THROW(capture.finish(), std::runtime_error);
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_action);
    EXPECT_EQ(error_number, EFBIG);
    EXPECT_EQ(line, "cannot write MIDI capture '" + path + "': File too large");
    EXPECT_TRUE(rig::names_in(dir.path()).empty());
}

TEST_F(SmfCaptureTest, OnAFifoTheWholeFileComesAtTheEnd) {
    const std::string fifo = (dir.path() / "pipe.mid").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto reader = std::async(std::launch::async, [&] { return smf::read_bytes(fifo); });
    {
        outputs::SmfCapture capture(fifo);
        feed_sysex(capture, 1000, 256);
        capture.finish();
    }
    const smf::File file = smf::parse(reader.get());
    EXPECT_EQ(file.format, 0);
    ASSERT_EQ(file.tracks.size(), 1u);
    EXPECT_EQ(messages(file).size(), 1000u);
}

} // namespace
