// The notes sounding, as the status line counts them from the MIDI stream
// and from the OPL2's key-on bits.
#include "run/note_count.h"

#include "tests/support/param_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct MidiCase {
    const char* name;
    std::vector<uint8_t> stream;
    int sounding;
};

class MidiNotes : public ::testing::TestWithParam<MidiCase> {};

TEST_P(MidiNotes, CountsTheKeysANoteOnStartedAndNoNoteOffEnded) {
    app::MidiNoteCount count;
    pc::Clock at = 0;
    for (uint8_t byte : GetParam().stream) count.on_midi_byte(at++, byte);
    EXPECT_EQ(count.sounding(), GetParam().sounding);
}

INSTANTIATE_TEST_SUITE_P(
    StatusLine, MidiNotes,
    ::testing::Values(
        MidiCase{"Nothing", {}, 0},
        MidiCase{"ThreeNotesOnTwoChannels", {0x91, 60, 100, 64, 100, 0x99, 36, 90}, 3},
        MidiCase{"ANoteOffEndsItsKey", {0x91, 60, 100, 64, 100, 0x81, 60, 64}, 1},
        MidiCase{"AVelocityOfZeroIsANoteOff", {0x91, 60, 100, 64, 100, 60, 0}, 1},
        MidiCase{"ANoteOffOnAnotherChannelEndsNothing", {0x91, 60, 100, 0x82, 60, 64}, 1},
        MidiCase{"AKeyStruckTwiceCountsOnce", {0x91, 60, 100, 60, 90}, 1},
        MidiCase{"ANoteOffWithoutItsNoteOnCountsNothing", {0x81, 60, 64, 0x91, 62, 100}, 1},
        MidiCase{
            "AllNotesOffEndsItsChannel", {0x91, 60, 100, 64, 100, 0x92, 67, 100, 0xB1, 123, 0}, 1},
        MidiCase{"AllSoundOffEndsItsChannel", {0x91, 60, 100, 0xB1, 120, 0}, 0},
        MidiCase{"SystemResetEndsEveryKey", {0x91, 60, 100, 0x92, 67, 100, 0xFF}, 0},
        MidiCase{"ARealTimeByteInsideANoteLeavesItWhole", {0x91, 60, 0xF8, 100}, 1},
        MidiCase{"ASystemExclusiveMessageCountsNothing",
                 {0x91, 60, 100, 0xF0, 0x41, 0x10, 0x16, 0x12, 0xF7},
                 1},
        MidiCase{"OtherControllersEndNothing", {0x91, 60, 100, 0xB1, 121, 0, 0xB1, 64, 0}, 1}),
    rig::FieldName{});

struct OplCase {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    int sounding;
};

class OplNotes : public ::testing::TestWithParam<OplCase> {};

TEST_P(OplNotes, CountsTheChannelsAndRhythmKeysKeyedOn) {
    app::OplNoteCount count;
    pc::Clock at = 0;
    for (const auto& [reg, value] : GetParam().writes) count.on_opl_write(at++, reg, value);
    EXPECT_EQ(count.sounding(), GetParam().sounding);
}

INSTANTIATE_TEST_SUITE_P(
    StatusLine, OplNotes,
    ::testing::Values(
        OplCase{"Nothing", {}, 0},
        OplCase{"KeyOnBitsOfThreeChannels", {{0xB0, 0x31}, {0xB4, 0x2A}, {0xB8, 0x20}}, 3},
        OplCase{"AKeyOffClearsItsChannel", {{0xB0, 0x31}, {0xB1, 0x31}, {0xB0, 0x11}}, 1},
        OplCase{"AFrequencyWriteWithoutTheBitIsNoNote", {{0xA0, 0x57}, {0xB2, 0x11}}, 0},
        OplCase{"RegistersOutsideTheKeyOnRowCountNothing", {{0xB9, 0x20}, {0xAF, 0x20}}, 0},
        OplCase{"RhythmKeysCountInRhythmMode", {{0xB0, 0x31}, {0xBD, 0x20 | 0x10 | 0x01}}, 3},
        OplCase{"InRhythmModeChannelsSixToEightDoNotCount",
                {{0xB6, 0x20}, {0xB7, 0x20}, {0xB8, 0x20}, {0xBD, 0x20 | 0x08}},
                1},
        OplCase{"RhythmBitsOutsideRhythmModeCountNothing", {{0xB6, 0x20}, {0xBD, 0x1F}}, 1}),
    rig::FieldName{});

} // namespace
