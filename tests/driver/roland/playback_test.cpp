// Roland song playback: start, the song's bytes on the timer ticks, the
// repeat at the end of the track, and the stop.
#include "driver/memory.h"
#include "driver/roland/mpu_port.h"
#include "driver/roland/playback.h"
#include "driver/roland/roland_data.h"
#include "driver/sequencer/sequencer_data.h"
#include "driver/sequencer/timer.h"
#include "tests/support/pc_rig.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Ticked = rig::PortRecorder::TickedByte;
using Bytes = std::vector<uint8_t>;

// delta 0, C0 05; delta 0, 90 3C 64; delta 0x60, 3C 00; delta 0, End of Track.
const Bytes FOURTEEN_BYTE_TRACK = {0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x64,
                                   0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};

// Reads the timer interrupt's vector as it stands in memory, offset word and segment word, to show
// whether the driver's handler or the BIOS one is installed.
platform::FarPtr vector8() {
    return {platform::peek_word(0, platform::INT8_OFFSET_ADDR),
            platform::peek_word(0, platform::INT8_SEGMENT_ADDR)};
}

class Playback : public ::testing::Test {
protected:
    rig::Pc pc;
};

TEST_F(Playback, EachPassSendsTheTrackByteForByteWithItsTicks) {
    rig::load_song(rig::smf(FOURTEEN_BYTE_TRACK));
    MAKESOUND(1);
    // The first event comes on tick 1 and the delta of 0x60 puts the next at 1 + 96 = 97. End of
    // Track and the first event both have delta 0, so the new pass starts on that same tick, and
    // the third on 193. The note's 3C 00 goes out without a status byte, just as the track stores
    // it.
    pc.run_ticks(1 + 96 + 96);
    const std::vector<Ticked> expected = {
        {0xC0, 1},   {0x05, 1},   {0x90, 1},   {0x3C, 1},   {0x64, 1},  // first tick
        {0x3C, 97},  {0x00, 97},                                        // 96 ticks later...
        {0xC0, 97},  {0x05, 97},  {0x90, 97},  {0x3C, 97},  {0x64, 97}, // ...with the next pass
        {0x3C, 193}, {0x00, 193}, {0xC0, 193}, {0x05, 193}, {0x90, 193}, {0x3C, 193}, {0x64, 193},
    };
    EXPECT_EQ(pc.ports.data_bytes_with_ticks(), expected);
}

TEST_F(Playback, StartingSwitchesToUartAndPlaysTheFirstEventOnTheFirstTick) {
    // The first delta time (0x60) counts only on the repeats.
    rig::load_song(rig::smf({0x60, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00}));
    // A value other than zero beforehand shows that the start clears it.
    ROL.DONEPLAY = 0xFF;
    MAKESOUND(1);
    EXPECT_EQ(pc.ports.written(rig::STATUS_PORT), (Bytes{LAPC_UART}));
    EXPECT_EQ(pc.mpu.mode(), pc::Mpu401::Mode::uart);
    EXPECT_EQ(SEQ.MUSICPLAYFLG, 0xFF);
    // A delay of 1 makes the first event due on the first tick, in place of the 96 ticks its delta
    // time asks for.
    EXPECT_EQ(ADTIMER.EVENTDELAY, 1);
    EXPECT_EQ(ROL.DONEPLAY, 0);
    EXPECT_EQ(SEQ.TEMPO, 160);
    EXPECT_EQ(vector8(), platform::code_address(TIMERROUTINE));
    EXPECT_TRUE(pc.ports.written(rig::DATA_PORT).empty()) << "nothing else goes out at start";
    pc.run_ticks(1);
    EXPECT_EQ(pc.ports.data_bytes_with_ticks(), (std::vector<Ticked>{{0xC0, 1}, {0x05, 1}}));
}

TEST_F(Playback, EverySongNumberPlaysTheSameSongAt160BeatsPerMinute) {
    for (const uint8_t song : {0, 1, 5}) {
        // Each round starts from cleared driver data and an empty recording, so the byte count
        // below belongs to one song number.
        reset_driver_data();
        pc.ports.clear();
        rig::load_song(rig::smf(FOURTEEN_BYTE_TRACK));
        MAKESOUND(song);
        // The timer's 1193182 Hz input divided by 4659 gives about 256 ticks a second, which at
        // 160 beats a minute is 96 ticks a beat.
        EXPECT_EQ(ADTIMER.TIMERDIV, 4659) << "song " << int{song};
        pc.run_ticks(97);
        // Five bytes on tick 1, then on tick 97 the two of the note's end and five of the next
        // pass: 12.
        EXPECT_EQ(pc.ports.written(rig::DATA_PORT).size(), 12u) << "song " << int{song};
        STOPMIDIPLAYLAPC1();
    }
}

TEST_F(Playback, StoppingSilencesChannels1To8ResetsTheMpuAndEndsTheTicks) {
    rig::load_song(rig::smf(FOURTEEN_BYTE_TRACK));
    MAKESOUND(1);
    pc.run_ticks(10);
    // Set by hand, so that the stop has something to clear.
    ROL.FX_FLAG = 1;
    // Drops the song's bytes and the UART command, leaving only what the stop itself writes.
    pc.ports.clear();
    STOPMIDIPLAYLAPC1();
    EXPECT_EQ(SEQ.MUSICPLAYFLG, 0);
    EXPECT_EQ(ROL.FX_FLAG, 0);
    EXPECT_EQ(vector8(), pc::Machine::BIOS_INT8);
    EXPECT_EQ(ADTIMER.TIMERDIV, TIMER_DIVISOR_IDLE);
    EXPECT_EQ(pc.ports.written(rig::DATA_PORT),
              (Bytes{0xB0, 0x7B, 0x00, 0xB1, 0x7B, 0x00, 0xB2, 0x7B, 0x00, 0xB3, 0x7B, 0x00,
                     0xB4, 0x7B, 0x00, 0xB5, 0x7B, 0x00, 0xB6, 0x7B, 0x00, 0xB7, 0x7B, 0x00}));
    EXPECT_EQ(pc.ports.written(rig::STATUS_PORT), (Bytes{LAPC_RESET}));
    EXPECT_EQ(pc.mpu.mode(), pc::Mpu401::Mode::intelligent);
    // Quirk: the reset takes the acknowledgement that UART mode left waiting.
    EXPECT_EQ(pc.ports.reads(rig::DATA_PORT), 1u);
    // One byte read and none left: the exchange ended on that old acknowledgement.
    EXPECT_EQ(pc.mpu.bytes_waiting(), 0u);

    // The count already holds the stop's own 24 bytes. The 200 ticks span more than two passes of
    // 96, so a song still running would add to it.
    const size_t sent = pc.ports.written(rig::DATA_PORT).size();
    pc.run_ticks(200);
    EXPECT_EQ(pc.ports.written(rig::DATA_PORT).size(), sent) << "no event after the stop";
}

} // namespace
