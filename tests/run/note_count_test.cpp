// The notes sounding, as the status line counts them from the MIDI stream
// and from the OPL2's key-on bits, and the voices of the web page's picture
// from the same model.
#include "run/note_count.h"

#include "tests/support/midi_feed.h"
#include "tests/support/param_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// A raw MIDI byte stream and the number of keys still down after its last byte.
struct MidiCase {
    const char* name;
    std::vector<uint8_t> stream;
    int sounding;
};

class MidiNotes : public ::testing::TestWithParam<MidiCase> {};

// The stream goes in one byte at a time, each a clock later than the one before, and the count is
// read once at the end, so a row shows the final state and not the steps towards it.
TEST_P(MidiNotes, CountsTheKeysANoteOnStartedAndNoNoteOffEnded) {
    player::MidiNoteCount count;
    rig::MidiFeed feed(count);
    pc::Clock at = 0;
    for (uint8_t byte : GetParam().stream) feed.byte(at++, byte);
    EXPECT_EQ(count.sounding(), GetParam().sounding);
}

// The streams lean on running status: in 0x91, 60, 100, 64, 100 the second pair is a Note On for
// key 64 with no status byte of its own. In the velocity row the pair 60, 0 then ends key 60 and
// leaves key 64, so 1. The low four bits of a status are the channel, so 0x82 cannot end a key
// that 0x91 started. Controllers 120 and 123 end the keys of their own channel, while 121 and 64
// must end none.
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

// Register and value pairs in the order they are written, and the number of notes keyed on after
// the last of them.
struct OplCase {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    int sounding;
};

class OplNotes : public ::testing::TestWithParam<OplCase> {};

TEST_P(OplNotes, CountsTheChannelsAndRhythmKeysKeyedOn) {
    player::OplNoteCount count;
    pc::Clock at = 0;
    for (const auto& [reg, value] : GetParam().writes) count.on_opl_write(at++, reg, value);
    EXPECT_EQ(count.sounding(), GetParam().sounding);
}

// Bit 0x20 of registers 0xB0 to 0xB8 is a channel's key-on, so 0x31 keys a channel and 0x11 does
// not. In 0xBD the same bit turns rhythm mode on and the low five bits are the rhythm keys. With
// 0xBD at 0x30 | 0x01 two rhythm keys join channel 0, which makes 3. With 0x28 channels 6 to 8
// stop counting though their bits are set, and the one rhythm key leaves 1.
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

// The same writes as in OplCase, judged voice by voice: voices 0 to 8 are the channels, 9 to 13
// the rhythm keys.
struct OplVoiceCase {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    uint16_t on;                  // bit n: voice n keyed at the end
    // Needs an entry for each of the 14 voices, as the test indexes it without a bounds check.
    std::vector<uint32_t> starts; // of voices 0..13
};

class OplVoices : public ::testing::TestWithParam<OplVoiceCase> {};

TEST_P(OplVoices, ShowEachChannelAndRhythmKeyWithItsStarts) {
    player::OplNoteCount count;
    pc::Clock at = 0;
    for (const auto& [reg, value] : GetParam().writes) count.on_opl_write(at++, reg, value);
    for (int voice = 0; voice < player::OplNoteCount::VOICES; ++voice) {
        // Bit n of the mask is moved down to bit 0 to give voice n's expected state.
        EXPECT_EQ(count.voice_on(voice), ((GetParam().on >> voice) & 1U) != 0) << "voice " << voice;
        EXPECT_EQ(count.starts(voice), GetParam().starts[static_cast<size_t>(voice)])
            << "voice " << voice;
    }
}

// A start is a key going from off to on: 0x20, 0x00, 0x31, 0x32 on channel 2 give 2, as the last
// write finds the key already on. Rhythm voices run from the high bit down, 0x10 being voice 9 and
// 0x01 voice 13. Channel 7 shows as on in rhythm mode here, although sounding() leaves it out.
// Rhythm mode going off ends a key whose own bit stays set, so 0x28, 0x08, 0x28 starts voice 10
// twice.
INSTANTIATE_TEST_SUITE_P(
    PageVoices, OplVoices,
    ::testing::Values(OplVoiceCase{"Nothing", {}, 0, std::vector<uint32_t>(14, 0)},
                      OplVoiceCase{"AChannelKeyedTwiceStartsTwice",
                                   {{0xB2, 0x20}, {0xB2, 0x00}, {0xB2, 0x31}, {0xB2, 0x32}},
                                   1U << 2,
                                   {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      OplVoiceCase{"RhythmKeysAreVoicesNineToThirteenInTheirOrder",
                                   {{0xBD, 0x20 | 0x10 | 0x01}},
                                   (1U << 9) | (1U << 13),
                                   {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}},
                      OplVoiceCase{"ChannelsSixToEightShowTheirBitsInRhythmMode",
                                   {{0xBD, 0x20 | 0x04}, {0xB7, 0x20}},
                                   (1U << 7) | (1U << 11),
                                   {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}},
                      OplVoiceCase{"RhythmKeysOutsideRhythmModeShowNothing",
                                   {{0xBD, 0x1F}},
                                   0,
                                   std::vector<uint32_t>(14, 0)},
                      OplVoiceCase{"RhythmModeOnAgainStartsItsKeysAgain",
                                   {{0xBD, 0x28}, {0xBD, 0x08}, {0xBD, 0x28}},
                                   1U << 10,
                                   {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}}),
    rig::FieldName{});

TEST(MidiVoices, EachChannelShowsItsKeysAndCountsTheStartsOfKeysNotSounding) {
    player::MidiNoteCount count;
    pc::Clock at = 0;
    // Key 60 is struck again while it sounds (60, 90), which is no new start; it is then ended by
    // 0x81 and struck once more, which is. Key 67 on 0x92 is ended by controller 123.
    const std::vector<uint8_t> stream = {0x91, 60, 100, 64,   100, 60,  90,   0x81, 60, 0,
                                         0x91, 60, 80,  0x92, 67,  100, 0xB2, 123,  0};
    rig::MidiFeed feed(count);
    for (uint8_t byte : stream) feed.byte(at++, byte);
    // The argument is the channel as the status byte holds it, counted from 0: 1 stands for 0x91.
    // Keys 60 and 64 are down.
    EXPECT_EQ(count.sounding(1), 2);
    EXPECT_EQ(count.starts(1), 3U); // 60, 64, and 60 again after its Note Off
    EXPECT_EQ(count.sounding(2), 0);
    EXPECT_EQ(count.starts(2), 1U);
    // Ends the keys of all channels at once but keeps the starts, which only count up over this
    // test: channel 1 still has its 3 afterwards.
    count.end_all(); // a host's halt after the Roland's stop
    EXPECT_EQ(count.sounding(), 0);
    EXPECT_EQ(count.sounding(1), 0);
    EXPECT_EQ(count.starts(1), 3U);
}

} // namespace
