// The MIDI receiver: complete messages out of a byte stream, each with its
// kind and the clock of its last byte.
#include "outputs/midi/midi_receiver.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using outputs::MidiKind;

struct Byte {
    pc::Clock clock;
    uint8_t value;
};

struct Message {
    pc::Clock clock;
    MidiKind kind;
    std::vector<uint8_t> bytes;
    bool operator==(const Message&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Message& m) {
    out << "{clock " << m.clock << ", kind " << static_cast<int>(m.kind) << ",";
    for (uint8_t b : m.bytes) out << ' ' << std::hex << int{b} << std::dec;
    return out << '}';
}

struct Recorder : outputs::MidiMessageHandler {
    void on_midi_message(const outputs::MidiMessage& m) override {
        got.push_back({m.clock, m.kind, {m.bytes.begin(), m.bytes.end()}});
        running.push_back(m.running_status);
    }
    std::vector<Message> got;
    std::vector<bool> running; // of each message in `got`
};

TEST(MidiReceiver, ReportsEachCompleteMessageWithItsKindAtTheClockOfItsLastByte) {
    const std::vector<Byte> stream = {
        {10, 0xE3},  {11, 0x00}, {12, 0x40},             // Pitch Bend: two data bytes
        {20, 0x7F},  {21, 0x7F},                         // running status
        {30, 0xD3},  {31, 0x55}, {32, 0x56},             // Channel Pressure, running status
        {40, 0xA0},  {41, 0x3C}, {42, 0xFE}, {43, 0x20}, // active sensing inside a message
        {50, 0xF0},  {51, 0x7E}, {52, 0x7F}, {53, 0xF8}, // sysex, a clock byte inside ...
        {54, 0x09},  {55, 0x01}, {56, 0xF7},             // ... ended by F7
        {60, 0x01},                                      // stray: sysex ended running status
        {70, 0xF0},  {71, 0x41}, {72, 0x80}, {73, 0x3C}, // sysex ended by a Note Off ...
        {74, 0x00},                                      // ... which completes here
        {80, 0xF3},  {81, 0x02}, {82, 0x05},             // Song Select, then stray data
        {90, 0xB1},  {91, 0x07}, {92, 0xC1}, {93, 0x05}, // cut by a Program Change
        {100, 0xF6},                                     // Tune Request: no data bytes
        {110, 0xFF},                                     // System Reset
    };
    Recorder recorder;
    outputs::MidiReceiver receiver(recorder);
    for (const Byte& b : stream) receiver.receive(b.clock, b.value);
    const std::vector<Message> expected = {
        {12, MidiKind::channel, {0xE3, 0x00, 0x40}},
        {21, MidiKind::channel, {0xE3, 0x7F, 0x7F}},
        {31, MidiKind::channel, {0xD3, 0x55}},
        {32, MidiKind::channel, {0xD3, 0x56}},
        {42, MidiKind::real_time, {0xFE}},
        {43, MidiKind::channel, {0xA0, 0x3C, 0x20}},
        {53, MidiKind::real_time, {0xF8}},
        {56, MidiKind::sysex, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        {72, MidiKind::sysex, {0xF0, 0x41, 0xF7}},
        {74, MidiKind::channel, {0x80, 0x3C, 0x00}},
        {81, MidiKind::system_common, {0xF3, 0x02}},
        {93, MidiKind::channel, {0xC1, 0x05}},
        {100, MidiKind::system_common, {0xF6}},
        {110, MidiKind::real_time, {0xFF}},
    };
    EXPECT_EQ(recorder.got, expected);
}

TEST(MidiReceiver, FinishClosesAnOpenSysexAtItsLastByteDropsACutMessageAndStartsAfresh) {
    Recorder recorder;
    outputs::MidiReceiver receiver(recorder);
    for (const Byte& b : std::vector<Byte>{{5, 0xF0}, {6, 0x43}, {9, 0x12}, {15, 0xF8}})
        receiver.receive(b.clock, b.value);
    receiver.finish();
    // A message waiting for its data, then the running status it set.
    for (const Byte& b : std::vector<Byte>{{20, 0x90}, {21, 0x3C}})
        receiver.receive(b.clock, b.value);
    receiver.finish();
    for (const Byte& b : std::vector<Byte>{{30, 0x3C}, {31, 0x40}, {32, 0xC0}, {33, 0x01}})
        receiver.receive(b.clock, b.value);
    const std::vector<Message> expected = {
        {15, MidiKind::real_time, {0xF8}},
        {9, MidiKind::sysex, {0xF0, 0x43, 0x12, 0xF7}},
        {33, MidiKind::channel, {0xC0, 0x01}},
    };
    EXPECT_EQ(recorder.got, expected);
}

TEST(MidiReceiver, KeepsASysexLongerThanItsReserve) {
    Recorder recorder;
    outputs::MidiReceiver receiver(recorder);
    const size_t length = 3 * outputs::MidiReceiver::SYSEX_RESERVE_BYTES;
    std::vector<uint8_t> expected = {0xF0};
    receiver.receive(0, 0xF0);
    for (size_t i = 0; i < length; ++i) {
        const auto b = static_cast<uint8_t>(i & 0x7F);
        receiver.receive(i + 1, b);
        expected.push_back(b);
    }
    receiver.receive(length + 1, 0xF7);
    expected.push_back(0xF7);
    ASSERT_EQ(recorder.got.size(), 1u);
    EXPECT_EQ(recorder.got[0], (Message{length + 1, MidiKind::sysex, expected}));
}

} // namespace

namespace {

// A message that took the running status says so, whatever came between
// (real-time bytes); one with its own status byte, a repeated one too, does not.
TEST(MidiReceiver, MarksEachChannelMessageThatTookTheRunningStatus) {
    Recorder recorder;
    outputs::MidiReceiver receiver(recorder);
    const std::vector<uint8_t> stream = {
        0x90, 0x3C, 0x40, // its own status
        0x3E, 0x40,       // running status
        0xF8, 0x40, 0x40, // running status across a clock byte
        0x90, 0x41, 0x40, // the same status again, sent
        0xC0, 0x05, 0x06, // Program Change, then one in running status
        0xF0, 0x01, 0xF7, // sysex: ends the running status
        0x3C, 0x40,       // stray: dropped
        0x80, 0x3C, 0x00, // its own status
    };
    pc::Clock clock = 0;
    for (uint8_t b : stream) receiver.receive(clock++, b);
    const std::vector<bool> expected = {false, true, false, true, false, false, true, false, false};
    ASSERT_EQ(recorder.got.size(), expected.size());
    EXPECT_EQ(recorder.running, expected);
    EXPECT_EQ(recorder.got[3].bytes, (std::vector<uint8_t>{0x90, 0x40, 0x40}));
}

} // namespace
