// The intelligent-mode messages that the MPU-401 sends before it acknowledges
// a command, taken through the real TXLACOM and the interface model.
#include "fx_rig.h"

#include "driver/roland/lacom.h"
#include "driver/roland/mpu_port.h"
#include "driver/roland/roland_data.h"
#include "driver/sequencer/sequencer_data.h"
#include "tests/support/param_names.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using fx_test::RolandRig;
using Bytes = std::vector<uint8_t>;
using Positions = std::array<uint8_t, 5>;

constexpr uint8_t UNTOUCHED = 0xEE; // what MIDIBUFFER holds before a message

class LacomTest : public RolandRig {
protected:
    LacomTest() { std::fill(std::begin(ROL.MIDIBUFFER), std::end(ROL.MIDIBUFFER), UNTOUCHED); }

    // The interface sends `messages` ahead of the reset's acknowledgement.
    void reset_with(const Bytes& messages) {
        mpu_.script_command(0xFF, messages);
        RESETLAPC1();
    }

    // Whether the reset ended on its acknowledgement: every byte taken, and
    // no wait ran out (each wait here is answered at its first poll).
    bool ended_on_acknowledgement() const {
        return mpu_.bytes_waiting() == 0 && wire_.reads_of(0x331) < 100;
    }

    static Positions first_positions() {
        return {ROL.MIDIBUFFER[0], ROL.MIDIBUFFER[1], ROL.MIDIBUFFER[2], ROL.MIDIBUFFER[3],
                ROL.MIDIBUFFER[4]};
    }
};

// ---- track data requests ----------------------------------------------------------

class TrackDataRequest : public LacomTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(TrackDataRequest, IsAnsweredWithTimingByteZeroAndTheDataEndMark) {
    SEQ.PLAYPTR = 0x1234;
    reset_with({GetParam()});
    EXPECT_EQ(mpu_.intelligent_data(), (Bytes{0x00, 0xFC}));
    EXPECT_EQ(ROL.MIDIBUFFER[0], GetParam());
    EXPECT_EQ(ROL.DONEPLAY, 0);
    EXPECT_EQ(SEQ.PLAYPTR, 0x1234); // the song's play state is not the track's
    EXPECT_TRUE(ended_on_acknowledgement());
}

INSTANTIATE_TEST_SUITE_P(Tracks1To8, TrackDataRequest, ::testing::Values(0xF0, 0xF3, 0xF7),
                         rig::ByteName{});

TEST_F(LacomTest, EachOfTwoTrackDataRequestsGetsItsOwnAnswer) {
    reset_with({0xF0, 0xF5});
    EXPECT_EQ(mpu_.intelligent_data(), (Bytes{0x00, 0xFC, 0x00, 0xFC}));
    EXPECT_TRUE(ended_on_acknowledgement());
}

// ---- all end and marks ------------------------------------------------------------

TEST_F(LacomTest, AllEndSetsDoneplayAndSendsNothing) {
    reset_with({0xFC});
    EXPECT_EQ(ROL.DONEPLAY, 0xFF);
    EXPECT_TRUE(mpu_.intelligent_data().empty());
    EXPECT_TRUE(ended_on_acknowledgement());
}

TEST_F(LacomTest, DataEndAfterATimingByteIsAMarkNotAllEnd) {
    SEQ.MIDIDATASIZ = 2;
    reset_with({0x20, 0xFC});
    EXPECT_EQ(ROL.DONEPLAY, 0);
    EXPECT_EQ(ROL.MIDIINBYTES, 0);
    EXPECT_EQ(SEQ.MIDIDATASIZ, 2); // a mark leaves the running count alone
    EXPECT_EQ(first_positions(), (Positions{0x20, 0xFC, UNTOUCHED, UNTOUCHED, UNTOUCHED}));
    EXPECT_TRUE(mpu_.intelligent_data().empty());
    EXPECT_TRUE(ended_on_acknowledgement());
}

// ---- recorded MIDI messages -------------------------------------------------------

struct RecordedCase {
    const char* name;
    uint16_t size_before; // MIDIDATASIZ when the message comes
    Bytes message;        // timing byte first
    uint16_t size_after;
    uint16_t further_bytes; // MIDIINBYTES
    Positions buffer;
};

void PrintTo(const RecordedCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordedMessage : public LacomTest, public ::testing::WithParamInterface<RecordedCase> {};

TEST_P(RecordedMessage, IsReadWholeIntoMidibufferAndGoesNoFurther) {
    const RecordedCase& c = GetParam();
    SEQ.MIDIDATASIZ = c.size_before;
    reset_with(c.message);
    EXPECT_EQ(SEQ.MIDIDATASIZ, c.size_after);
    EXPECT_EQ(ROL.MIDIINBYTES, c.further_bytes);
    EXPECT_EQ(first_positions(), c.buffer);
    EXPECT_TRUE(mpu_.intelligent_data().empty()); // neither answered nor played
    EXPECT_TRUE(ended_on_acknowledgement());      // nothing more read than belongs to it
}

constexpr uint8_t U = UNTOUCHED;
const RecordedCase RECORDED[] = {
    {"NoteOnWithItsStatus", 0, {0x10, 0x93, 0x3C, 0x64}, 2, 2, {0x10, 0x93, 0x3C, 0x64, U}},
    {"ProgramChangeWithItsStatus", 2, {0x05, 0xC2, 0x07}, 1, 1, {0x05, 0xC2, 0x07, U, U}},
    {"NoteOnUnderRunningStatus", 2, {0x00, 0x40, 0x7F}, 2, 1, {0x00, 0x40, 0x7F, U, U}},
    {"ProgramChangeUnderRunningStatus", 1, {0x00, 0x09}, 1, 0, {0x00, 0x09, U, U, U}},
    {"DataByteBeforeAnyStatus", 0, {0x00, 0x09}, 0, 0, {0x00, 0x09, U, U, U}},
    // An effect event leaves its length with the status byte counted.
    {"DataByteAfterAnEffectNoteOn", 3, {0x00, 0x40, 0x41, 0x42}, 3, 2, {0x00, 0x40, 0x41, 0x42, U}},
    {"TimingOverflowMarkAfterATimingByte", 2, {0x00, 0xF8}, 2, 0, {0x00, 0xF8, U, U, U}},
};

INSTANTIATE_TEST_SUITE_P(Messages, RecordedMessage, ::testing::ValuesIn(RECORDED),
                         rig::FieldName{});

// ---- messages without an answer ---------------------------------------------------

class OtherMessage : public LacomTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(OtherMessage, ReadsNothingFurtherAndSendsNothing) {
    ROL.MIDIINBYTES = 5;
    SEQ.MIDIDATASIZ = 2;
    reset_with({GetParam()});
    EXPECT_EQ(wire_.reads_of(0x330), 2u); // the message and the acknowledgement
    EXPECT_TRUE(mpu_.intelligent_data().empty());
    EXPECT_EQ(first_positions(), (Positions{GetParam(), U, U, U, U}));
    EXPECT_EQ(ROL.MIDIINBYTES, 0);
    EXPECT_EQ(ROL.DONEPLAY, 0);
    EXPECT_EQ(SEQ.MIDIDATASIZ, 2);
    EXPECT_TRUE(ended_on_acknowledgement());
}

INSTANTIATE_TEST_SUITE_P(TimingOverflowConductorAndOpenBus, OtherMessage,
                         ::testing::Values(0xF8, 0xF9, 0xFF), rig::ByteName{});

// ---- an acknowledgement taken for a mark ------------------------------------------

TEST_F(LacomTest, AcknowledgementRightAfterATimingByteIsTakenForAMarkAndTheResetTimesOut) {
    reset_with({0x00});
    EXPECT_EQ(ROL.MIDIBUFFER[1], 0xFE);
    EXPECT_EQ(ROL.MIDIINBYTES, 0);
    // After the last byte was read, the wait for an acknowledgement polls
    // the status port its full 60000 times, then the command gives up.
    const std::vector<fx_test::Read>& reads = wire_.reads();
    size_t polls_after_last_data = 0;
    for (auto it = reads.rbegin(); it != reads.rend() && it->port == 0x331; ++it) {
        ++polls_after_last_data;
    }
    EXPECT_EQ(polls_after_last_data, 60000u);
    EXPECT_TRUE(machine_.interrupts_enabled());
}

} // namespace
